// Building the unit registry and evaluating unit expressions against it.
#include "kivo_core/units/registry.hpp"

#include <charconv>
#include <cmath>

#include "kivo_core/num_text.hpp"
#include "kivo_core/units/table.hpp"

namespace kivo_core::units::registry {
namespace {

using expr::Name;
using expr::Number;
using expr::One;
using expr::Power;
using expr::Product;
using expr::Quotient;

// Builds the table of named units and evaluates unit texts against it to a scale, an offset and a
// dimension. build fills the table in a fixed order, since each definition is evaluated with the
// entries made so far. resolve looks a text up as a whole name and otherwise has it parsed;
// eval_expr then folds the tree, asking eval_name for each name in it. Failures travel as
// UnitError values: build collects them and carries on, while evaluation stops at the first. Once
// built, the table is only read by the public methods.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// An exponent of the result that does not fit in 32 bits is reported like an
// unrepresentable exponent in the text.
UnitError bad_exponent(std::string_view source_text, size_t pos) {
  return UnitError::Parse{
      UnitParseError{expr::ParseCode::BadExponent, std::string(source_text), pos}};
}

}  // namespace

// Compares the inner errors by value. A defaulted comparison would compare the shared pointers, so
// two equal errors built separately would differ. A null source equals only another null source.
bool operator==(const UnitError::DeclFailed& a, const UnitError::DeclFailed& b) {
  if (a.name != b.name || a.base != b.base) return false;
  if (!a.source || !b.source) return a.source == b.source;
  return *a.source == *b.source;
}

// The inner error goes behind a pointer because a UnitError cannot contain another by value.
UnitError UnitError::decl_failed(std::string name, std::optional<std::string> base,
                                 UnitError source) {
  return DeclFailed{std::move(name), std::move(base),
                    std::make_shared<const UnitError>(std::move(source))};
}

bool UnitError::is_unestablished() const {
  // Walks down nested DeclFailed layers, so the visit below sees the innermost cause. Every
  // DeclFailed on the way must have a non-null source.
  const UnitError* e = this;
  while (auto* d = e->get_if<DeclFailed>()) e = d->source.get();
  return std::visit(
      [](const auto& alt) {
        using T = std::decay_t<decltype(alt)>;
        return std::is_same_v<T, Parse> || std::is_same_v<T, Undefined> ||
               std::is_same_v<T, NonIntegerPower> || std::is_same_v<T, UnsupportedCall> ||
               std::is_same_v<T, OpaqueDerivative>;
      },
      e->v);
}

std::string to_text(const UnitError& e) {
  using E = UnitError;
  // Each branch compiles only for its own alternative, as their fields differ. The last else
  // serves Mismatch, so a new alternative needs a branch before it.
  return std::visit(
      [](const auto& alt) -> std::string {
        using T = std::decay_t<decltype(alt)>;
        if constexpr (std::is_same_v<T, E::Parse>) {
          return to_text(alt.error);
        } else if constexpr (std::is_same_v<T, E::Undefined>) {
          return fmt::format("unit definition is not reducible\n  {}\n  {}^", alt.text,
                             std::string(alt.pos, ' '));
        } else if constexpr (std::is_same_v<T, E::Contradicts>) {
          return fmt::format("declaration `{}` contradicts its definition `{}`: {} vs {}", alt.name,
                             alt.base_text, alt.name_dim, alt.base_dim);
        } else if constexpr (std::is_same_v<T, E::AffineInCompound>) {
          return fmt::format("affine unit `{}` cannot appear inside a compound expression",
                             alt.name);
        } else if constexpr (std::is_same_v<T, E::NonIntegerPower>) {
          return fmt::format(
              "a non-integer power cannot be applied to a dimensional quantity (`{}`)", alt.text);
        } else if constexpr (std::is_same_v<T, E::UnsupportedCall>) {
          return fmt::format("unsupported function `{}` in a unit expression", alt.text);
        } else if constexpr (std::is_same_v<T, E::OpaqueDerivative>) {
          return fmt::format(
              "the dimension of the opaque property derivative `{}` cannot be established",
              alt.text);
        } else if constexpr (std::is_same_v<T, E::DeclFailed>) {
          // Calls to_text again for the source, so nested failures read as one chain from the
          // outer declaration to the cause.
          if (alt.base)
            return fmt::format("declaration `{}` (base=\"{}\") does not reduce: {}", alt.name,
                               *alt.base, to_text(*alt.source));
          return fmt::format("declaration `{}` does not reduce: {}", alt.name,
                             to_text(*alt.source));
        } else if constexpr (std::is_same_v<T, E::ZeroScale>) {
          return fmt::format("declaration `{}` has `scale=\"0\"`, which is not a unit factor",
                             alt.name);
        } else {
          return fmt::format("dimension mismatch: {} vs {}", alt.lhs, alt.rhs);
        }
      },
      e.v);
}

// The table's transparent comparison lets a string_view be looked up without building a string.
// The pointer refers into the table and must not outlive this Units.
const Anchor* Units::anchor(std::string_view name) const {
  auto it = anchors_.find(name);
  return it == anchors_.end() ? nullptr : &it->second;
}

const Unit* Units::find(std::string_view name) const {
  auto it = units_.find(name);
  return it == units_.end() ? nullptr : &it->second;
}

// Inserts or overwrites in place, which is how a later declaration replaces an earlier or built-in
// unit.
void Units::define(std::string_view name, Unit u) {
  auto it = units_.find(name);
  if (it == units_.end())
    units_.emplace(std::string(name), u);
  else
    it->second = u;
}

void Units::set_anchor(std::string_view name, Anchor a) {
  auto it = anchors_.find(name);
  if (it == anchors_.end())
    anchors_.emplace(std::string(name), std::move(a));
  else
    it->second = std::move(a);
}

Result<double, UnitError> Units::convert(double value, const Unit& from, const Unit& to) {
  if (!dim::consistent(from.dim, to.dim)) return err(UnitError::Mismatch{from.dim, to.dim});
  // Goes through SI: 25 with scale 1 and offset 273.15, converted to scale 1 and offset 0, gives
  // 298.15. to.scale is the divisor and must not be zero.
  return (value * from.scale + from.offset - to.offset) / to.scale;
}

Result<void, UnitError> Units::check_affine_mul(double left_offset, double right_offset,
                                                const UnitExpr& node) {
  if (left_offset != 0.0 || right_offset != 0.0)
    return err(UnitError::AffineInCompound{"expression", expr::leftmost_pos(node)});
  return Ok{};
}

// Name lookup order: the whole name; a stem with a trailing exponent ("m2");
// an SI prefix before a known unit ("km"). A stem that is not a unit ends
// the search, so "cm2" is undefined rather than a prefixed "m2".
Result<Unit, UnitError> Units::eval_name(const Name& n, std::string_view source_text) const {
  const std::string_view text = n.text;
  // The whole name goes first so that a defined unit keeps its meaning even if it ends in a digit
  // or starts like a prefix. This is also the only lookup here that can return a non-zero offset.
  if (const Unit* u = find(text)) return *u;

  size_t stem_len = text.size();
  while (stem_len > 0 && is_digit(text[stem_len - 1])) --stem_len;
  // Needs both a stem and digits; a name made of digits alone goes on to the prefixes.
  if (stem_len > 0 && stem_len < text.size()) {
    int32_t power = 0;
    auto res = std::from_chars(text.data() + stem_len, text.data() + text.size(), power);
    // Only digits are parsed, so power is never negative. A number too large for 32 bits fails
    // here and the name falls through to the prefix search.
    if (res.ec == std::errc() && res.ptr == text.data() + text.size()) {
      const std::string_view stem = text.substr(0, stem_len);
      const Unit* u = find(stem);
      if (!u) return err(UnitError::Undefined{n.text, n.pos});
      // Refused for any power, even 1, since an offset has no meaning once a scale is raised.
      if (u->offset != 0.0) return err(UnitError::AffineInCompound{std::string(stem), n.pos});
      auto d = dim::checked_powi(u->dim, power);
      if (!d) return err(bad_exponent(source_text, n.pos));
      // The scale is raised with the dimension: a stem of scale 1000 with power 2 gives 1000000.
      return Unit{std::pow(u->scale, power), 0.0, *d};
    }
  }

  for (const auto& prefix : table::si_prefixes()) {
    // The remainder must not be empty. build defines "" as the unit one, so without the size test
    // a bare prefix would resolve to its factor.
    if (text.size() <= prefix.symbol.size() || !text.starts_with(prefix.symbol)) continue;
    const std::string_view rest = text.substr(prefix.symbol.size());
    // Looked up directly rather than through eval_name, so prefixes do not stack and the remainder
    // may not carry a prefix of its own. An unknown remainder just moves on to the next prefix.
    const Unit* u = find(rest);
    if (!u) continue;
    if (u->offset != 0.0) return err(UnitError::AffineInCompound{std::string(rest), n.pos});
    return Unit{u->scale * prefix.factor, 0.0, u->dim};
  }
  return err(UnitError::Undefined{n.text, n.pos});
}

// Post-order on an explicit stack (a unit text like m*m*m*... nests as deep
// as it is long). Left operands are finished before right ones, so the
// first failure returned is the leftmost.
Result<Unit, UnitError> Units::eval_expr(const UnitExpr& root, std::string_view source_text) const {
  // expanded records that the operands were already pushed; the second time such a frame is on
  // top, their values are ready in vals.
  struct Frame {
    const UnitExpr* e;
    bool expanded;
  };
  std::vector<Frame> work{{&root, false}};
  std::vector<Unit> vals;
  while (!work.empty()) {
    // f points into work and dangles once push_back reallocates, so expanded is set before the
    // pushes. e refers to the tree node itself and stays valid after the frame is popped.
    Frame& f = work.back();
    const UnitExpr& e = *f.e;
    if (auto* p = std::get_if<Product>(&e.v); p && !f.expanded) {
      f.expanded = true;
      // Right is pushed first so that left is popped and evaluated first.
      work.push_back({p->right.get(), false});
      work.push_back({p->left.get(), false});
      continue;
    }
    if (auto* q = std::get_if<Quotient>(&e.v); q && !f.expanded) {
      f.expanded = true;
      work.push_back({q->right.get(), false});
      work.push_back({q->left.get(), false});
      continue;
    }
    if (auto* w = std::get_if<Power>(&e.v); w && !f.expanded) {
      f.expanded = true;
      work.push_back({w->base.get(), false});
      continue;
    }
    work.pop_back();

    if (std::holds_alternative<One>(e.v)) {
      vals.push_back(Unit{});
    } else if (auto* num = std::get_if<Number>(&e.v)) {
      vals.push_back(Unit{num->value, 0.0, Dim::dimensionless()});
    } else if (auto* name = std::get_if<Name>(&e.v)) {
      KIVO_TRY_ASSIGN(Unit u, eval_name(*name, source_text));
      vals.push_back(u);
    } else if (auto* w = std::get_if<Power>(&e.v)) {
      // A power takes one value and leaves one, so the top of vals is replaced in place.
      Unit& b = vals.back();
      if (b.offset != 0.0) {
        if (auto* bn = std::get_if<Name>(&w->base->v))
          return err(UnitError::AffineInCompound{bn->text, bn->pos});
        return err(UnitError::AffineInCompound{"expression", expr::leftmost_pos(*w->base)});
      }
      const Ratio x = w->exponent;
      // pow gives NaN for a negative base with a non-integer exponent; testing first lets the
      // message state the actual factor and exponent.
      if (b.scale < 0.0 && x.den() != 1)
        return err(UnitError::NonIntegerPower{fmt::format("negative factor {} raised to {}",
                                                          number_text(b.scale), x)});
      // An integer exponent goes to pow as an exact integer value; a/b as
      // its nearest double.
      const double scale = x.den() == 1 ? std::pow(b.scale, static_cast<double>(x.num()))
                                        : std::pow(b.scale, x.to_double());
      if (std::isnan(scale))
        return err(UnitError::NonIntegerPower{
            fmt::format("{} ^ {} is not a real factor", number_text(b.scale), x)});
      // Only the scale passes through floating point. The dimension gets the exact Ratio, so a
      // square root of an area is exactly a length.
      auto d = dim::checked_pow(b.dim, x);
      if (!d) return err(bad_exponent(source_text, expr::leftmost_pos(e)));
      b = Unit{scale, 0.0, *d};
    } else {
      const bool is_product = std::holds_alternative<Product>(e.v);
      // The right operand is on top because the left one finished first. With 1000 and 3600 on the
      // stack, a quotient takes r = 3600 and l = 1000 and stores about 0.2778 in the left slot;
      // swapping them would invert it.
      Unit r = vals.back();
      vals.pop_back();
      Unit& l = vals.back();
      // Runs before the operands are combined, because the result is stored with offset 0 and an
      // affine operand would lose its offset unnoticed.
      KIVO_TRY(check_affine_mul(l.offset, r.offset, e));
      auto d = is_product ? dim::checked_mul(l.dim, r.dim) : dim::checked_div(l.dim, r.dim);
      if (!d) return err(bad_exponent(source_text, expr::leftmost_pos(e)));
      l = Unit{is_product ? l.scale * r.scale : l.scale / r.scale, 0.0, *d};
    }
  }
  // Exactly one value is left: a leaf adds one, a power keeps the count, and a product or quotient
  // turns two into one.
  return vals.back();
}

Result<Unit, UnitError> Units::parse_and_eval(std::string_view text) const {
  // Error positions count from the start of the trimmed text, and the same trimmed text is stored
  // in bad-exponent errors.
  const std::string_view trimmed = ratio::trim_white_space(text);
  auto parsed = expr::parse_unit_expr(trimmed);
  if (!parsed.ok()) return err(UnitError::Parse{std::move(parsed).error()});
  return eval_expr(*parsed, trimmed);
}

Result<Unit, UnitError> Units::resolve(std::string_view text) const {
  const std::string_view trimmed = ratio::trim_white_space(text);
  // Finds keys that stand for a whole text, among them the "" and "-" entered by build, so a blank
  // text resolves as a unit instead of going to the parser.
  if (const Unit* u = find(trimmed)) return *u;
  return parse_and_eval(trimmed);
}

Units::Built Units::build(std::span<const UnitDecl> decls) {
  Units u;
  std::vector<UnitError> errors;

  // These come first because the built-in definitions are evaluated against them. The dereference
  // relies on Dim::base knowing every entry of kBaseSymbols.
  for (std::string_view sym : table::kBaseSymbols) u.define(sym, Unit{1.0, 0.0, *Dim::base(sym)});
  for (const auto& row : table::builtin_units()) {
    auto r = u.parse_and_eval(row.definition);
    // A failed row is recorded and left out of the table, so later rows that refer to it can fail
    // in turn.
    if (!r.ok()) {
      errors.push_back(std::move(r).error());
      continue;
    }
    u.define(row.name, Unit{r->scale, row.offset, r->dim});
  }
  for (std::string_view one : {"1", "-", ""}) u.define(one, Unit{});

  for (const UnitDecl& d : decls) {
    // Read as an SI expression, the name may already fix a dimension
    // ("kPa", "m/s"); failing to read is not an error by itself.
    auto as_si = u.parse_and_eval(d.name);

    if (!d.base) {
      if (!as_si.ok()) {
        // Recorded as an anchor but not as an error, so create still succeeds with such a
        // declaration.
        u.set_anchor(d.name, Anchor{Anchor::Unreducible{
                                 fmt::format("`{}` is not an SI expression", d.name)}});
        continue;
      }
      // Adds neither a unit nor an anchor; entries already held under this name stay as they were.
      if (d.scale == 0.0) {
        errors.push_back(UnitError::ZeroScale{d.name});
        continue;
      }
      // Only the dimension comes from reading the name; the factor is d.scale even if the name
      // carries a prefix.
      u.define(d.name, Unit{d.scale, d.offset, as_si->dim});
      u.set_anchor(d.name, Anchor{Anchor::SiName{}});
      continue;
    }

    const std::string& base = *d.base;
    std::string_view base_text = ratio::trim_white_space(base);
    for (const auto& sym : table::dimension_symbols()) {
      // Only a base that is a dimension symbol as a whole is expanded; a symbol within a longer
      // text is parsed as it stands.
      if (base_text == sym.symbol) {
        base_text = sym.expansion;
        break;
      }
    }
    auto from_base = u.parse_and_eval(base_text);
    if (!from_base.ok()) {
      errors.push_back(UnitError::decl_failed(d.name, base, std::move(from_base).error()));
      // Only the anchor changes here. A unit defined earlier under this name remains in the table
      // and can still be found.
      u.set_anchor(d.name, Anchor{Anchor::Unreducible{
                               fmt::format("definition `{}` is not reducible", base)}});
      continue;
    }
    // Compares only when the name can be read and neither dimension is wild. Declaring "kPa" with
    // base "m" is a contradiction, while a name with no SI reading takes the dimension of its
    // base.
    if (as_si.ok() && !as_si->dim.wild && !from_base->dim.wild && as_si->dim != from_base->dim) {
      errors.push_back(UnitError::Contradicts{d.name, as_si->dim, base, from_base->dim});
      u.set_anchor(d.name, Anchor{Anchor::Unreducible{
                               fmt::format("definition `{}` contradicts `{}`", base, d.name)}});
      continue;
    }
    if (d.scale == 0.0) {
      errors.push_back(UnitError::ZeroScale{d.name});
      continue;
    }
    // The factor of the base text is dropped: base "km" with scale 2 defines a unit of 2 metres,
    // not 2000.
    u.define(d.name, Unit{d.scale, d.offset, from_base->dim});
    u.set_anchor(d.name, Anchor{Anchor::Base{base}});
  }
  return Built{std::move(u), std::move(errors)};
}

Result<Units, std::vector<UnitError>> Units::create(std::span<const UnitDecl> decls) {
  Built b = build(decls);
  // One error is enough to discard the whole registry; callers that can use a partial one call
  // build.
  if (!b.errors.empty()) return err(std::move(b.errors));
  return std::move(b.units);
}

}  // namespace kivo_core::units::registry
