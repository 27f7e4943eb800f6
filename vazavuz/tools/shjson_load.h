// shjson load: a JSON text as the shell assignments of its variable tree.
#pragma once

#include <string>
#include <string_view>

inline constexpr int SHJSON_EXIT_READ = 3;
inline constexpr int SHJSON_EXIT_BADJSON = 4;

// A member name's token inside variable names (see shjson_load.cc).
void shjson_append_token(std::string &out, std::string_view name);
// The assignments of the JSON text (an object or array) under the variable
// prefix, in out; else the exit status (SHJSON_EXIT_*) and a one-line reason.
int shjson_load(std::string_view prefix, const std::string &text, std::string &out, std::string &error);
