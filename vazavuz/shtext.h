// Shell text: whole-input reads, shell names and quoting for what scripts evaluate.
#pragma once

#include <string>
#include <string_view>

// Appends everything readable from FD to OUT; false (errno set) on a read error.
bool shtext_read_fd(int fd, std::string &out);

// True for a shell variable name: a letter or underscore, then letters,
// digits and underscores.
bool shtext_is_name(std::string_view s);

// Appends V in single quotes, each quote written as '\'', so that the shell
// reads back exactly V and nothing of it as code.
void shtext_append_quoted(std::string &out, std::string_view v);
