// The Lua library's rows of the cost table: each function a script can make loop in C, run
// from Lua at its worst legal arguments under an armed budget, reports the nanoseconds one
// charged instruction bought (`ns_per_instruction`), as bench/engine_costs.cpp does for the
// engine's rows. The worst must stay under 50, so that a mod's whole budget of 20,000,000
// instructions ends within about a second whatever mix of functions it calls. The smoke run
// takes small sizes.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <string>

#include "bench/lua_mod.h"
#include "bench/smoke.h"

namespace bench_library_costs {
namespace {

using orrvik_bench::smoke_sized;

// The sizes the cases scale with: a long text's bytes and a long list's elements (under
// Lua's stack limit of a million slots, so a list can be handed on as values).
int text_bytes() { return smoke_sized(1 << 24, 1 << 12); }
int list_length() { return smoke_sized(900'000, 1'000); }

// `init` with S (a text's bytes: text_bytes()), N (a list's elements: list_length()) and
// `list(n, f)` (the list of f(1)..f(n)) in its reach, then `run`. Each case builds only
// what it uses and then collects, so the collector's work on a case's call is that call's.
void measure(benchmark::State& state, const char* init, const char* run) {
  const std::string prelude = fmt::format(
      "local S, N = {}, {}\n"
      "local function list(n, f) local t = {{}} for i = 1, n do t[i] = f(i) end return t end\n",
      text_bytes(), list_length());
  orrvik_bench::measure_charged(
      state, prelude + init + "\ncollectgarbage()\nfunction run() " + run + " end");
}

// ---- Text ----

void BM_Library(benchmark::State& state, const char* init, const char* run) {
  measure(state, init, run);
}

// string.rep: an empty piece costs a turn of the loop per repeat, a long piece its bytes.
BENCHMARK_CAPTURE(BM_Library, rep_empty, "", "string.rep('', S)");
BENCHMARK_CAPTURE(BM_Library, rep_bytes, "", "string.rep('x', S)");
BENCHMARK_CAPTURE(BM_Library, rep_separated, "", "string.rep('', S // 2, ',')");
BENCHMARK_CAPTURE(BM_Library, upper, "T = string.rep('aZ', S // 2)", "string.upper(T)");
BENCHMARK_CAPTURE(BM_Library, reverse, "T = string.rep('aZ', S // 2)", "string.reverse(T)");
BENCHMARK_CAPTURE(BM_Library, sub_whole, "T = string.rep('aZ', S // 2)", "string.sub(T, 1, -1)");
BENCHMARK_CAPTURE(BM_Library, byte_many, "T = string.rep('aZ', N // 2)", "string.byte(T, 1, -1)");
BENCHMARK_CAPTURE(BM_Library, char_many, "B = list(N, function(i) return i % 256 end)",
                  "string.char(table.unpack(B))");
// Conversions in one call, each the dearest of its kind: shortest floats, hexadecimal
// floats, the widest fixed notation of the largest number, quoted text with escapes.
BENCHMARK_CAPTURE(BM_Library, format_g, "F = string.rep('%g', 200) X = list(200, function() return 1.7e308 end)",
                  "string.format(F, table.unpack(X))");
BENCHMARK_CAPTURE(BM_Library, format_a, "F = string.rep('%a', 200) X = list(200, function(i) return i / 3 end)",
                  "string.format(F, table.unpack(X))");
BENCHMARK_CAPTURE(BM_Library, format_wide, "F = string.rep('%99.99f', 200) X = list(200, function(i) return i / 3 end)",
                  "string.format(F, table.unpack(X))");
BENCHMARK_CAPTURE(BM_Library, format_e, "F = string.rep('%.99e', 200) X = list(200, function() return 1.7e308 end)",
                  "string.format(F, table.unpack(X))");
BENCHMARK_CAPTURE(BM_Library, format_huge_0f, "F = string.rep('%.0f', 200) X = list(200, function() return 1.7e308 end)",
                  "string.format(F, table.unpack(X))");
BENCHMARK_CAPTURE(BM_Library, format_huge_f, "F = string.rep('%.99f', 200) X = list(200, function() return 1.7e308 end)",
                  "string.format(F, table.unpack(X))");
BENCHMARK_CAPTURE(BM_Library, format_q, "T = string.rep('\\0\\r\\n\"', S // 16)",
                  "string.format('%q', T)");
BENCHMARK_CAPTURE(BM_Library, format_d, "F = string.rep('%d', 200) X = list(200, function(i) return -i * 9007199254740993 end)",
                  "string.format(F, table.unpack(X))");
BENCHMARK_CAPTURE(BM_Library, format_s_table, "F = string.rep('%s', 200) X = list(200, function() return {} end)",
                  "string.format(F, table.unpack(X))");
BENCHMARK_CAPTURE(BM_Library, pack_padding, "", "string.pack('c' .. S, '')");
BENCHMARK_CAPTURE(BM_Library, pack_many, "F = string.rep('j', 200) X = list(200, function(i) return i end)",
                  "string.pack(F, table.unpack(X))");
BENCHMARK_CAPTURE(BM_Library, packsize, "F = string.rep('j', S // 4)", "string.packsize(F)");
BENCHMARK_CAPTURE(BM_Library, pack_spaces, "F = string.rep(' ', S // 4)", "string.pack(F)");
BENCHMARK_CAPTURE(BM_Library, unpack_spaces, "F = string.rep(' ', S // 4)",
                  "string.unpack(F, '')");
BENCHMARK_CAPTURE(BM_Library, unpack_many, "F = string.rep('b', 200) T = string.rep('x', 200)",
                  "string.unpack(F, T)");
BENCHMARK_CAPTURE(BM_Library, tonumber_long, "T = string.rep('1', S)", "tonumber(T)");
BENCHMARK_CAPTURE(BM_Library, tonumber_base, "T = string.rep('1', S)", "tonumber(T, 36)");
BENCHMARK_CAPTURE(BM_Library, rawequal_long, "A = string.rep('x', S) B = string.rep('x', S)",
                  "rawequal(A, B)");
// The pattern functions count their matcher's steps themselves; a backtracking pattern is
// their worst.
BENCHMARK_CAPTURE(BM_Library, find_backtracking, "T = string.rep('a', 300)",
                  "string.find(T, '.-.-b')");
BENCHMARK_CAPTURE(BM_Library, gsub_every_byte, "T = string.rep('ab', S // 8)",
                  "string.gsub(T, '.', '%0%0')");
BENCHMARK_CAPTURE(BM_Library, utf8_len, "T = string.rep('\\u{10000}', S // 4)", "utf8.len(T)");
BENCHMARK_CAPTURE(BM_Library, utf8_codepoint, "T = string.rep('\\u{10000}', N // 4)",
                  "utf8.codepoint(T, 1, -1)");
BENCHMARK_CAPTURE(BM_Library, utf8_char, "C = list(N, function(i) return 0x10000 + i end)",
                  "utf8.char(table.unpack(C))");
BENCHMARK_CAPTURE(BM_Library, utf8_offset, "T = string.rep('\\u{10000}', S // 4)",
                  "utf8.offset(T, S // 4)");
BENCHMARK_CAPTURE(BM_Library, dump, "local src = string.rep('local a = 1 ', 150) "
                  "F = load('return function() ' .. src .. ' end')()",
                  "string.dump(F)");
BENCHMARK_CAPTURE(BM_Library, load, "T = string.rep('a = 1 ', S // 16)", "load(T)");
BENCHMARK_CAPTURE(BM_Library, load_constants,
                  "local p = {} for i = 1, N // 10 do p[i] = 'x' .. i .. '=' .. i end "
                  "T = table.concat(p, ' ')",
                  "load(T)");
BENCHMARK_CAPTURE(BM_Library, load_list, "T = 'return {' .. string.rep('1,', S // 64) .. '}'",
                  "load(T)");

// Small calls in a loop, as honest code makes them: the wrapping's own cost per call.
BENCHMARK_CAPTURE(BM_Library, loop_max, "", "for i = 1, N // 10 do local _ = math.max(i, 2) end");
BENCHMARK_CAPTURE(BM_Library, loop_sub, "T = string.rep('ab', N // 20)",
                  "for i = 1, #T do local _ = T:sub(i, i) end");
BENCHMARK_CAPTURE(BM_Library, loop_format, "",
                  "for i = 1, N // 10 do local _ = string.format('%d', i) end");
BENCHMARK_CAPTURE(BM_Library, loop_tostring_int, "",
                  "for i = 1, N // 10 do local _ = tostring(i * 9007199254740993) end");
BENCHMARK_CAPTURE(BM_Library, loop_tostring_float, "",
                  "for i = 1, N // 10 do local _ = tostring(1.7e308 - i * 1e292) end");
BENCHMARK_CAPTURE(BM_Library, loop_insert, "", "local t = {} for i = 1, N // 10 do table.insert(t, i) end");
// A weak-valued metatable serves through a copy made the first time (its mode must not
// change later): every later call finds it.
BENCHMARK_CAPTURE(BM_Library, loop_setmetatable_moded,
                  "MT = list(N // 10, function(i) return i end) MT.__mode = 'v'",
                  "for i = 1, N // 10 do setmetatable({}, MT) end");

// ---- The VM's own conversions ----
// A number made text by `..` (or by any function reading it as a string) and a string made
// a number by arithmetic (or by any function reading it as a number), each one instruction
// of the script's: C's float conversion is dearest for large and tiny exponents; a long
// numeric string is read whole, through an integer's digits (leading zeros never overflow
// it), a search for a dot and C's float reading.
BENCHMARK_CAPTURE(BM_Library, vm_concat_float_huge, "",
                  "for i = 1, N // 10 do local _ = (1.7e308 - i * 1e292) .. '' end");
BENCHMARK_CAPTURE(BM_Library, vm_concat_float_tiny, "",
                  "for i = 1, N // 10 do local _ = (i * 1e-310) .. '' end");
// Honest code: floats of everyday size, integers (a registration loop's `'b' .. i`).
BENCHMARK_CAPTURE(BM_Library, vm_concat_float_plain, "",
                  "for i = 1, N // 10 do local _ = (i / 3) .. '' end");
BENCHMARK_CAPTURE(BM_Library, vm_len_float_huge, "",
                  "for i = 1, N // 10 do local _ = string.len(1.7e308 - i * 1e292) end");
BENCHMARK_CAPTURE(BM_Library, vm_concat_int, "",
                  "for i = 1, N do local _ = 'b' .. i end");
// The same new strings made of strings alone: what the integers' text adds to them.
BENCHMARK_CAPTURE(BM_Library, vm_concat_words,
                  "W = list(N, function(i) return '' .. i end)",
                  "for i = 1, N do local _ = 'b' .. W[i] end");
// Numeric strings of 64 KiB (an integer's digits, zeros before one, a fraction's zeros,
// spaces before one), 2048 conversions a round; and one of 16 MiB, read once.
BENCHMARK_CAPTURE(BM_Library, vm_arith_digits, "T = string.rep('1', S // 256)",
                  "for i = 1, 2048 do local _ = T + 0 end");
BENCHMARK_CAPTURE(BM_Library, vm_arith_zeros, "T = string.rep('0', S // 256) .. '1'",
                  "for i = 1, 2048 do local _ = T * 1 end");
BENCHMARK_CAPTURE(BM_Library, vm_arith_fraction, "T = '0.' .. string.rep('0', S // 256) .. '1'",
                  "for i = 1, 2048 do local _ = T + 0 end");
BENCHMARK_CAPTURE(BM_Library, vm_arith_spaces, "T = string.rep(' ', S // 256) .. '1'",
                  "for i = 1, 2048 do local _ = T + 0 end");
BENCHMARK_CAPTURE(BM_Library, vm_floor_digits, "T = string.rep('1', S // 256)",
                  "for i = 1, 2048 do local _ = math.floor(T) end");
BENCHMARK_CAPTURE(BM_Library, vm_arith_fraction_long, "T = '0.' .. string.rep('0', S) .. '1'",
                  "local _ = T + 0");
// Honest code: arithmetic on short numeric strings.
BENCHMARK_CAPTURE(BM_Library, vm_arith_short, "",
                  "local s = '12' for i = 1, N do local _ = s + i + s end");

// ---- Lists ----

BENCHMARK_CAPTURE(BM_Library, concat_ints, "I = list(N, function(i) return -i * 9007199254740993 end)",
                  "table.concat(I)");
BENCHMARK_CAPTURE(BM_Library, concat_floats, "X = list(N // 10, function(i) return 1.7e308 - i * 1e292 end)",
                  "table.concat(X)");
BENCHMARK_CAPTURE(BM_Library, concat_words, "W = list(N, function(i) return 'w' .. i end)",
                  "table.concat(W, ',')");
BENCHMARK_CAPTURE(BM_Library, unpack, "I = list(N, function(i) return i end)", "table.unpack(I)");
BENCHMARK_CAPTURE(BM_Library, pack, "I = list(N, function(i) return i end)",
                  "table.pack(table.unpack(I))");
BENCHMARK_CAPTURE(BM_Library, select_last, "I = list(N, function(i) return i end)",
                  "select(-1, table.unpack(I))");
BENCHMARK_CAPTURE(BM_Library, assert_many, "I = list(N, function(i) return i end)",
                  "assert(true, table.unpack(I))");
BENCHMARK_CAPTURE(BM_Library, max_many, "X = list(N, function(i) return i / 3 end)",
                  "math.max(table.unpack(X))");
BENCHMARK_CAPTURE(BM_Library, move, "I = list(N, function(i) return i end) M = {}",
                  "table.move(I, 1, N, 2, M)");
BENCHMARK_CAPTURE(BM_Library, insert_front, "L = {} for i = 1, N // 10 do L[i] = i end",
                  "table.insert(L, 1, 0) table.remove(L, 1)");
BENCHMARK_CAPTURE(BM_Library, sort_numbers,
                  "R = {} for i = 1, N // 10 do R[i] = (i * 7919) % 1000003 end",
                  "local t = table.move(R, 1, #R, 1, {}) table.sort(t)");
BENCHMARK_CAPTURE(BM_Library, sort_long_strings,
                  "P = string.rep('x', 4096) R = {} for i = 1, 2000 do R[i] = P .. ((i * 7919) % 1009) end",
                  "local t = table.move(R, 1, #R, 1, {}) table.sort(t)");
BENCHMARK_CAPTURE(BM_Library, sort_by_function,
                  "R = {} for i = 1, N // 10 do R[i] = (i * 7919) % 1000003 end",
                  "local t = table.move(R, 1, #R, 1, {}) table.sort(t, function(a, b) return a > b end)");

// ---- The collector ----

// A heap of many small objects, each to be marked, walked by a full collection.
BENCHMARK_CAPTURE(BM_Library, collect_small_objects,
                  "H = list(N, function(i) return {i} end)", "collectgarbage('collect')");
BENCHMARK_CAPTURE(BM_Library, collect_step, "H = list(N, function(i) return {i} end)",
                  "collectgarbage('step', 1)");

}  // namespace
}  // namespace bench_library_costs
