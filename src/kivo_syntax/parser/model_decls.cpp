// Readers of a model's declaration sections. The role a declaration gets is
// decided by its section; the declaration itself is read by the type reader.
#include "kivo_syntax/parser/model_decls.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "kivo_syntax/parser/common.hpp"
#include "kivo_syntax/parser/threaded.hpp"
#include "kivo_syntax/parser/types.hpp"

namespace kivo_syntax::parser::model {

namespace {

using kivo_core::err;

using threaded::element_from;

// Calls visit(child) for every element child of `section` in document
// order, stopping at the first failure.
template <class F>
Result<void, ParseError> each_element(Node section, F&& visit) {
  for (auto c = element_from(section.first_child()); c; c = element_from(c->next_sibling())) {
    KIVO_TRY(visit(*c));
  }
  return {};
}

// Makes room for a declaration per element child of `section`.
void reserve_for(Node section, std::vector<ast::VarDecl>& out) {
  size_t n = 0;
  for (auto c = element_from(section.first_child()); c; c = element_from(c->next_sibling())) ++n;
  common::reserve_more(out, n);
}

Result<void, ParseError> push_decl(Node element, ast::Role role, std::vector<ast::VarDecl>& out) {
  // Read in place: a declaration record is large, and a section may hold a million.
  auto read = types::read_vardecl_into(element, role, {}, out.emplace_back());
  if (!read.ok()) out.pop_back();
  return read;
}

}  // namespace

Result<void, ParseError> read_parameters(Node section, ast::Model& model) {
  reserve_for(section, model.parameters);
  return each_element(section, [&](Node child) {
    return push_decl(child, ast::Role::Parameter, model.parameters);
  });
}

namespace {

// One child of a `variables` section: a `variable` read into `d`, anything
// else refused.
Result<void, ParseError> read_variable(Node section, Node child, ast::VarDecl& d) {
  const std::string_view n = child.norm_name();
  if (n == "variable") return types::read_vardecl_into(child, ast::Role::Algebraic, {}, d);
  const kivo_core::Span s = common::span_of(section);
  const kivo_core::Span c = common::span_of(child);
  std::string message =
      fmt::format("`<variables>` at {}:{} may contain only <variable>; found `<{}` at {}:{}",
                  s.start, s.end, child.local_name(), c.start, c.end);
  if (n == "discrete") {
    message +=
        "; the canonical `<discrete>` container is a **sibling** of `<variables>` (after "
        "`</variables>`, before `</modelType>`) and the only source of the Discrete role";
  }
  return err(ParseError(ParseError::Unsupported{std::move(message)}));
}

}  // namespace

Result<void, ParseError> read_variables(Node section, ast::Model& model, unsigned threads) {
  const threaded::Children kids = threaded::element_children(section);
  if (kids.count < parallel_decls_min || threads <= 1) {
    common::reserve_more(model.variables, kids.count);
    return each_element(section, [&](Node child) -> Result<void, ParseError> {
      auto read = read_variable(section, child, model.variables.emplace_back());
      if (!read.ok()) model.variables.pop_back();
      return read;
    });
  }
  return threaded::append_in_place(kids, model.variables, threads, [&section](Node child, ast::VarDecl& d) {
    return read_variable(section, child, d);
  });
}

Result<void, ParseError> read_variables(Node section, ast::Model& model) {
  return read_variables(section, model, threaded::default_threads());
}

Result<void, ParseError> read_discrete(Node section, ast::Model& model) {
  std::string scratch;
  size_t read = 0;
  const kivo_core::Span s = common::span_of(section);
  KIVO_TRY(each_element(section, [&](Node child) -> Result<void, ParseError> {
    if (child.norm_name() != "variable") {
      const kivo_core::Span c = common::span_of(child);
      return err(ParseError(ParseError::Unsupported{
          fmt::format("<discrete> at {}:{} may contain only <variable>; found `<{}>` at {}:{}",
                      s.start, s.end, child.local_name(), c.start, c.end)}));
    }
    ++read;
    return push_decl(child, ast::Role::Discrete, model.variables);
  }));
  if (read == 0) {
    return err(ParseError(ParseError::Unsupported{fmt::format(
        "<discrete> at {}:{} is empty — must contain at least one <variable>", s.start, s.end)}));
  }
  return {};
}

}  // namespace kivo_syntax::parser::model
