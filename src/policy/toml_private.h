// Private to src/policy: the one place that configures and includes toml++.
// Every policy .cc file that touches TOML includes this header, so the
// settings below are the same in every translation unit.
//
// The packaged shared library only holds the exception-throwing parser, so
// toml++ is used header-only here with exceptions off: parse() returns a
// parse_result instead of throwing, and its functions live in the library's
// "noex" ABI namespace, apart from the shared library's symbols.
#pragma once

#undef TOML_HEADER_ONLY
#define TOML_HEADER_ONLY 1
#undef TOML_SHARED_LIB
#define TOML_SHARED_LIB 0
#undef TOML_EXCEPTIONS
#define TOML_EXCEPTIONS 0
#include <toml++/toml.h>
