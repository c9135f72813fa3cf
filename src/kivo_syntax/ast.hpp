// The syntax tree of a document: every record the document reader builds.
#pragma once

#include "kivo_syntax/ast/connections.hpp"
#include "kivo_syntax/ast/document.hpp"
#include "kivo_syntax/ast/equation.hpp"
#include "kivo_syntax/ast/instance.hpp"
#include "kivo_syntax/ast/model.hpp"
#include "kivo_syntax/ast/ports.hpp"
#include "kivo_syntax/ast/sections.hpp"
#include "kivo_syntax/ast/types.hpp"
