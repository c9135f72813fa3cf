/*
 * Turns the words after the command word into a SolveArgs record in a single pass from left to
 * right. Options with a value fetch it through value_after, which also moves the index, and hand
 * numbers to parse_unsigned or parse_float. Those readers return bare messages, and the parser
 * adds the option and the text it was given as context. Words that match no option become the file
 * or land in the ignored list.
 */
#include "kivo_cli/args.hpp"


#include <fmt/format.h>

#include "kivo_core/text.hpp"

namespace kivo::args {

namespace {

using kivo_core::err;

// The code points Unicode classes as white space. The zero-width space U+200B lies just outside
// the 0x2000 range, so trim keeps it.
bool is_white(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The value of an option that takes one: the next word, unchanged.
std::optional<std::string> value_after(std::span<const std::string> words, size_t& i) {
  const size_t at = i + 1;
  // Moves past the value even when there is none. The index may then be one beyond the end, which
  // the caller's `<` test accepts as finished.
  i += 2;
  if (at < words.size()) return words[at];
  return std::nullopt;
}

Error missing(std::string text) { return Error(std::move(text)); }

}  // namespace

std::string_view trim(std::string_view text) {
  // Works on whole characters from both ends, and an invalid byte counts as content. Text that is
  // all white space uses up the first loop and gives an empty view. The result points into the
  // argument and lives no longer than it.
  size_t start = 0;
  while (start < text.size()) {
    const auto cp = kivo_core::text::decode_utf8(text, start);
    if (!cp.valid || !is_white(cp.cp)) break;
    start += cp.len;
  }
  size_t end = text.size();
  while (end > start) {
    // Step back to the start of the last character.
    size_t back = end - 1;
    while (back > start && (static_cast<unsigned char>(text[back]) & 0xC0) == 0x80) --back;
    const auto cp = kivo_core::text::decode_utf8(text, back);
    // The decoded character must end exactly at `end`. For a space followed by a stray 0x80, the
    // step back lands on the space, whose length 1 stops short of `end`, so neither byte is
    // trimmed.
    if (!cp.valid || back + cp.len != end || !is_white(cp.cp)) break;
    end = back;
  }
  return text.substr(start, end - start);
}

Result<uint64_t, std::string> parse_unsigned(std::string_view text, uint64_t max) {
  if (text.empty()) return err(std::string("cannot parse integer from empty string"));
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return err(std::string("invalid digit found in string"));
  uint64_t value = 0;
  bool overflow = false;
  for (char c : digits) {
    if (!is_digit(c)) return err(std::string("invalid digit found in string"));
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so value never exceeds max. With max 255 and value 25, digit 5
    // gives (255 - 5) / 10 = 25 and passes, while digit 6 gives 24 and overflows. The subtraction
    // needs max to be at least 9.
    if (overflow || value > (max - d) / 10) {
      overflow = true;
      continue;  // a later non-digit still reports the invalid digit
    }
    value = value * 10 + d;
  }
  if (overflow) return err(std::string("number too large to fit in target type"));
  return value;
}

Result<double, std::string> parse_float(std::string_view text) {
  // White space is not removed here, so callers trim first; an empty half of a pair then gets this
  // message and not the literal one.
  if (text.empty()) return err(std::string("cannot parse float from empty string"));
  const auto v = kivo_core::text::parse_decimal(text);
  if (!v) return err(std::string("invalid float literal"));
  return *v;
}

// Each branch must advance i, or the loop would not end: value options do it in value_after, flags
// at the `++i` of the last branch. When an option is repeated, the lists grow and single fields
// keep the last value.
Result<SolveArgs, Error> parse_solve_args(std::span<const std::string> words) {
  SolveArgs a;
  size_t i = 0;
  while (i < words.size()) {
    // Refers to the word itself and not to the index, so it still names the option after i has
    // moved on.
    const std::string& w = words[i];
    if (w == "--") {
      // This is how a file name starting with a dash gets in. A file found earlier stays, and the
      // remaining words are dropped without being recorded as ignored.
      if (!a.file && i + 1 < words.size()) a.file = words[i + 1];
      break;
    }
    if (w == "-s" || w == "--system") {
      // A missing value is no error here: the field is left empty, even if an earlier use had set
      // it. `--source` and `--dt` behave the same way.
      a.system = value_after(words, i);
    } else if (w == "-L" || w == "--libroot") {
      auto v = value_after(words, i);
      if (!v) return err(missing(fmt::format("`{}` requires a directory path argument", w)));
      a.library_roots.push_back(std::move(*v));
    } else if (w == "--source") {
      a.source = value_after(words, i);
    } else if (w == "--observe") {
      const auto v = value_after(words, i);
      if (v) {
        std::string_view rest = *v;
        // Splits at commas and drops blank pieces, so ",a,, b ," adds "a" and "b". Names from a
        // repeated option are appended.
        while (true) {
          const size_t comma = rest.find(',');
          const std::string_view piece = trim(rest.substr(0, comma));
          if (!piece.empty()) a.observe.emplace_back(piece);
          if (comma == std::string_view::npos) break;
          rest.remove_prefix(comma + 1);
        }
      }
    } else if (w == "--observe-table") {
      a.observe_table = value_after(words, i);
      if (!a.observe_table) {
        return err(missing(
            "`--observe-table` (during solve flag parse) — missing value; expected the `<observe "
            "name=\"...\">` table name"));
      }
    } else if (w == "--tspan") {
      // A missing value becomes empty text, which has no comma and so gets the full message with
      // len=0.
      const std::string v = value_after(words, i).value_or("");
      const size_t comma = v.find(',');
      if (comma == std::string::npos) {
        return err(missing(fmt::format(
            "--tspan a,b (during simulate flag parse) — expected two comma-separated floats (e.g. "
            "`--tspan 0,10`); the value was `{}` (len={}). Common causes: (a) missing the comma "
            "entirely (one float); (b) using a space `0, 10` (whitespace is OK after `.trim()` but the "
            "comma must be present); (c) using a semicolon or other separator; (d) wrapping the value "
            "in quotes that the shell already stripped. Fix: pass `--tspan <a>,<b>` where both halves "
            "are f64-parsable (try `--tspan 0,1` to start).",
            v, v.size())));
      }
      const std::string context = fmt::format("--tspan `{}` (expected two comma-separated floats)", v);
      // Only the first comma splits. "0,1,2" leaves "1,2" as the second half, which is not a float
      // and fails.
      auto a0 = parse_float(trim(std::string_view(v).substr(0, comma)));
      if (!a0) return err(Error(a0.error()).add_context(context));
      auto a1 = parse_float(trim(std::string_view(v).substr(comma + 1)));
      if (!a1) return err(Error(a1.error()).add_context(context));
      // Stored only once both halves have parsed. The flag lets a command tell a given 0,1 from
      // the defaults.
      a.t_start = *a0;
      a.t_end = *a1;
      a.tspan_given = true;
    } else if (w == "--steps") {
      const std::string v = value_after(words, i).value_or("");
      // A missing value reaches the reader as empty text and fails there; 0 is accepted.
      auto n = parse_unsigned(v, SIZE_MAX);
      if (!n) return err(Error(n.error()).add_context(fmt::format("--steps `{}` (expected a whole number of steps)", v)));
      a.steps = static_cast<size_t>(*n);
    } else if (w == "--jobs") {
      const auto v = value_after(words, i);
      if (!v) return err(missing("--jobs requires a value (N > 0; 1 = serial, the default)"));
      auto n = parse_unsigned(*v, SIZE_MAX);
      if (!n) {
        return err(Error(n.error()).add_context(fmt::format("--jobs `{}` (expected a positive integer)", *v)));
      }
      // Zero has to be refused because the field uses it for "not given".
      if (*n == 0) return err(missing("--jobs must be > 0 (1 = serial, the default)"));
      a.jobs = static_cast<size_t>(*n);
    } else if (w == "--method") {
      a.method = value_after(words, i);
      if (!a.method) {
        return err(missing(
            "`--method` (during solve flag parse) — missing value; expected `default`, `bdf`, `bdf5`, "
            "`esdirk`, or `radau`"));
      }
    } else if (w == "--analysis") {
      auto v = value_after(words, i);
      if (!v) {
        return err(missing(
            "`--analysis` (during solve flag parse) — missing value; expected `dae` (the default) or "
            "`emt`"));
      }
      a.analysis = std::move(*v);
    } else if (w == "--dt") {
      a.dt = value_after(words, i);
    } else if (w == "--export-comtrade") {
      a.export_comtrade = value_after(words, i);
      if (!a.export_comtrade) {
        return err(missing(
            "`--export-comtrade` (during simulate flag parse) — missing base path; expected e.g. "
            "`--export-comtrade out/fault` (writes `out/fault.cfg` + `out/fault.dat`)"));
      }
    } else if (w == "--export-pscad-csv") {
      a.export_pscad_csv = value_after(words, i);
      if (!a.export_pscad_csv) {
        return err(missing(
            "`--export-pscad-csv` (during simulate flag parse) — missing output path; expected e.g. "
            "`--export-pscad-csv out/fault.csv`"));
      }
    } else if (w == "--params" || w == "--outputs" || w == "--perturb" || w == "--sigma") {
      // Stepping over the value as well keeps it from being taken as the model file.
      i += 2;  // read by mbdoe from the raw words
    } else {
      ++i;
      if (w == "--ddm") {
        a.ddm = true;
      } else if (w.starts_with("--ddm=")) {
        const std::string_view n_text = std::string_view(w).substr(6);
        auto n = parse_unsigned(n_text, SIZE_MAX);
        if (!n) {
          return err(Error(n.error()).add_context(fmt::format(
              "`{}` (during solve flag parse) — expected `--ddm=N` with a positive integer N (e.g. "
              "`--ddm=4`); got `{}`",
              w, n_text)));
        }
        a.ddm = true;
        a.ddm_parts = static_cast<size_t>(*n);
      } else if (w.starts_with("--emit-L") && w.size() > 8) {
        // The limit 255 makes the cast to uint8_t exact. A number that does not parse is dropped
        // silently: "--emit-L2" adds 2, "--emit-L256" adds nothing.
        auto n = parse_unsigned(std::string_view(w).substr(8), 255);
        if (n) a.emit_layers.push_back(static_cast<uint8_t>(*n));
      } else if (w == "--full") {
        a.full = true;
      } else if (w == "--summary") {
        a.summary = true;
      } else if (w == "--component") {
        a.component = true;
      } else if (w == "--ptc") {
        a.ptc = true;
      } else if (w == "--json") {
        a.json = true;
      } else if (w == "--explain-opt") {
        a.explain_opt = true;
      } else if (w == "--strict") {
        a.strict = true;
      } else if (w == "-h" || w == "--help") {
        a.help = true;
        // Words after the help flag are not examined, so a malformed option there goes unreported,
        // while one before it has already failed.
        return a;
      } else if (!w.starts_with("-") && !a.file) {
        // An unknown option does not claim the next word: in "--weird y.kivo", y.kivo becomes the
        // file.
        a.file = w;
      } else if (!w.starts_with("--emit-L")) {
        a.ignored.push_back(w);
      }
    }
  }
  return a;
}

}  // namespace kivo::args
