// kivo_syntax: the document reader, its syntax tree and the expression parser.
#pragma once
