// Whole-message encoding, decoding and validation for the kinds of traffic that dominate:
// chunk blobs, content tables, entity update batches and per-tick input.
#include <benchmark/benchmark.h>

#include "core/proto/client.h"
#include "core/proto/server.h"
#include "core/proto/validate.h"

namespace bench_proto {

namespace {

using namespace orrvik_core;
using namespace orrvik_core::proto;

// The cast keeps the low byte of i * 31, so byte 9 is 279 - 256 = 23. As 31 is odd, all 256 byte
// values appear before the pattern repeats, and each run gets the same blob.
ServerMessage chunk_message() {
  std::vector<std::uint8_t> blob(12'000);
  for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<std::uint8_t>(i * 31);
  return {ServerMessage::Chunk{
      {3, -1, 7}, std::move(blob), {10, 20, 30}, ChunkFog{{1, 2, 3}, 48, 100, std::nullopt}}};
}

// Ids run from 0 to 999 without gaps or duplicates, and each name carries its id, so no two names
// match.
ServerMessage table_message() {
  std::vector<MaterialDef> materials(1000);
  for (std::size_t i = 0; i < materials.size(); ++i) {
    auto& m = materials[i];
    m.id = static_cast<MaterialId>(i);
    m.name = "base:material_" + std::to_string(i);
    m.step_sound = "base:step_stone";
    // Only the low byte of the index goes in, so materials 256 apart, such as 3 and 259, share a
    // texture value.
    m.texture = Bytes32{static_cast<std::uint8_t>(i)};
    m.friction = 0.6f;
    // One material in four has a model, 250 of the 1,000, so the table mixes set and unset fields.
    if (i % 4 == 0) m.model = "base:model_" + std::to_string(i);
  }
  return {ServerMessage::MaterialTable{std::move(materials)}};
}

// Builds 512 deltas that differ in id, in the first coordinate of the second triple (0 to 51.1)
// and in one byte field. That byte wraps, so entries 256 to 511 repeat the values of 0 to 255.
ServerMessage entity_batch() {
  std::vector<EntityDelta> deltas(512);
  for (std::size_t i = 0; i < deltas.size(); ++i) {
    const auto f = static_cast<float>(i);
    // Bit 32 is set above the index, so entry 3 has the id 4294967299 and no id fits in 32 bits.
    deltas[i] = EntityDelta{(std::uint64_t{1} << 32) | i,
                            {1, 0, -2},
                            {f * 0.1f, 17.5f, 3.25f},
                            {0.01f, -0.08f, 0},
                            static_cast<std::uint8_t>(i),
                            -5,
                            1,
                            {255, 255, 255}};
  }
  return {ServerMessage::EntityState{123'456, std::move(deltas)}};
}

// The first triple is a diagonal of about unit length: 0.7071² + 0.7071² is roughly 1.
ClientMessage input_message() {
  return {ClientMessage::PlayerInput{987'654, {0.7071f, 0, -0.7071f}, 0.125f, -0.05f, 0b0011}};
}

// The message must be one that `encode` accepts, because the result is dereferenced directly.
// Allocating the output is part of the timed work, since each iteration makes a new one.
template <class M>
void encode_bench(benchmark::State& state, const M& message) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto out = encode(message);
    // The message does not change between iterations, so the last size stands for all of them in
    // the byte rate below.
    bytes = out->size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// Encodes once before the loop, so only decoding is timed. `M` is deduced from the message but has
// to be named for `decode`, whose argument is just the encoded payload.
template <class M>
void decode_bench(benchmark::State& state, const M& message) {
  const auto payload = *encode(message);
  for (auto _ : state) {
    auto decoded = decode<M>(payload);
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}

// The validator is a parameter because server and client messages are checked by different
// functions. No byte count is set, so the result is time per message only.
template <class M, class Validate>
void validate_bench(benchmark::State& state, const M& message, Validate validate) {
  for (auto _ : state) {
    auto checked = validate(message);
    benchmark::DoNotOptimize(checked);
  }
}

// The message is built as an argument, before the timed loop starts, and the temporary lives until
// `encode_bench` returns. The wrappers below rely on the same lifetime.
void BM_EncodeChunkMessage(benchmark::State& s) {
  encode_bench(s, chunk_message());
}
void BM_DecodeChunkMessage(benchmark::State& s) {
  decode_bench(s, chunk_message());
}
void BM_ValidateChunk(benchmark::State& s) {
  validate_bench(s, chunk_message(), validate_server_message);
}
void BM_EncodeMaterialTable(benchmark::State& s) {
  encode_bench(s, table_message());
}
void BM_DecodeMaterialTable(benchmark::State& s) {
  decode_bench(s, table_message());
}
void BM_ValidateMaterialTable(benchmark::State& s) {
  validate_bench(s, table_message(), validate_server_message);
}
void BM_EncodeEntityState(benchmark::State& s) {
  encode_bench(s, entity_batch());
}
void BM_DecodeEntityState(benchmark::State& s) {
  decode_bench(s, entity_batch());
}
void BM_ValidateEntityState(benchmark::State& s) {
  validate_bench(s, entity_batch(), validate_server_message);
}
void BM_EncodePlayerInput(benchmark::State& s) {
  encode_bench(s, input_message());
}
void BM_DecodePlayerInput(benchmark::State& s) {
  decode_bench(s, input_message());
}
void BM_ValidatePlayerInput(benchmark::State& s) {
  validate_bench(s, input_message(), validate_client_message);
}

// Each message kind is registered as encode, decode, validate, which keeps its three figures
// together in the report.
BENCHMARK(BM_EncodeChunkMessage);
BENCHMARK(BM_DecodeChunkMessage);
BENCHMARK(BM_ValidateChunk);
BENCHMARK(BM_EncodeMaterialTable);
BENCHMARK(BM_DecodeMaterialTable);
BENCHMARK(BM_ValidateMaterialTable);
BENCHMARK(BM_EncodeEntityState);
BENCHMARK(BM_DecodeEntityState);
BENCHMARK(BM_ValidateEntityState);
BENCHMARK(BM_EncodePlayerInput);
BENCHMARK(BM_DecodePlayerInput);
BENCHMARK(BM_ValidatePlayerInput);

}  // namespace

}  // namespace bench_proto
