// Builds the value through the parser's event interface, so the nesting is counted before
// anything deeper is built.
#include "core/model/json_reader.h"

#include <string_view>
#include <utility>
#include <vector>

namespace orrvik_core::model {

namespace {

class DepthLimitedBuilder {
 public:
  using json = nlohmann::json;

  bool null() { return put(nullptr) != nullptr; }
  bool boolean(bool v) { return put(v) != nullptr; }
  bool number_integer(json::number_integer_t v) { return put(v) != nullptr; }
  bool number_unsigned(json::number_unsigned_t v) { return put(v) != nullptr; }
  bool number_float(json::number_float_t v, const json::string_t&) { return put(v) != nullptr; }
  bool string(json::string_t& v) { return put(std::move(v)) != nullptr; }
  bool binary(json::binary_t&) { return false; }  // JSON text has none
  bool start_object(std::size_t) { return open(json::object()); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool key(json::string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    // The library's text starts with its own tag in brackets; the rest names the fault
    // with its line and column.
    std::string_view text = e.what();
    if (const auto end = text.find("] "); text.starts_with('[') && end != std::string_view::npos)
      text.remove_prefix(end + 2);
    error_ = text;
    return false;
  }

  json root;
  std::string error_;

 private:
  bool open(json container) {
    if (open_.size() == kMaxJsonDepth) {
      error_ = "the JSON nests deeper than 128 levels";
      return false;
    }
    json* at = put(std::move(container));
    open_.push_back(at);
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }
  // Places a value in the innermost open container (or as the root); a container's place
  // stays put while it is open, since its parent only grows after it closes.
  json* put(json value) {
    if (open_.empty()) {
      root = std::move(value);
      return &root;
    }
    json& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    json& slot = parent[key_];
    slot = std::move(value);
    return &slot;
  }

  std::vector<json*> open_;
  std::string key_;
};

}  // namespace

std::expected<nlohmann::json, std::string> parse_json(std::span<const std::uint8_t> text) {
  DepthLimitedBuilder builder;
  if (!nlohmann::json::sax_parse(text.begin(), text.end(), &builder)) {
    if (builder.error_.empty()) builder.error_ = "the JSON could not be parsed";
    return std::unexpected(std::move(builder.error_));
  }
  return std::move(builder.root);
}

}  // namespace orrvik_core::model
