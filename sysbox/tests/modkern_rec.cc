// Recording stand-in for the kernel's module calls, for tests on kernels without modules.
//
// Everything lives in the directory named by MODREC:
//   modules  the list of loaded modules, in the format of /proc/modules;
//   log      one line per call: "insert <name> <options>" or "remove <name>";
//   fail     names whose insertion always fails (EINVAL), one a line;
//   needs    lines "<name> <other>": inserting name fails (ENOENT) until other is loaded.
// The module's name is its ".modinfo" name= entry, as the kernel would see it.
#include "sysbox/modelf.h"
#include "sysbox/modkern.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string path(const char *file)
{
	const char *dir = getenv("MODREC");
	return std::string(dir ? dir : "/nonexistent") + "/" + file;
}

std::vector<std::string> lines(const char *file)
{
	std::vector<std::string> out;
	FILE *f = fopen(path(file).c_str(), "r");
	if (!f)
		return out;
	char *line = nullptr;
	size_t cap = 0;
	ssize_t n;
	while ((n = getline(&line, &cap, f)) >= 0)
		out.emplace_back(line, n && line[n - 1] == '\n' ? n - 1 : n);
	free(line);
	fclose(f);
	return out;
}

void append(const char *file, const std::string &text, const char *mode = "a")
{
	if (FILE *f = fopen(path(file).c_str(), mode)) {
		fputs(text.c_str(), f);
		fclose(f);
	}
}

std::string first_word(const std::string &l)
{
	return l.substr(0, l.find(' '));
}

bool loaded(const std::string &name)
{
	for (const std::string &l : lines("modules"))
		if (first_word(l) == name)
			return true;
	return false;
}

} // namespace

int modkern_insert(const void *image, size_t len, const char *options)
{
	modelf_file elf;
	std::string name;
	if (modelf_open(&elf, image, len) == MODELF_OK) {
		size_t pos = 0;
		std::string_view e, v;
		while (modelf_next(&elf, &pos, &e))
			if ((v = modelf_value(e, "name")).data())
				name = v;
	}
	append("log", "insert " + name + " " + options + "\n");
	if (name.empty())
		return -ENOEXEC;
	if (loaded(name))
		return -EEXIST;
	for (const std::string &l : lines("fail"))
		if (l == name)
			return -EINVAL;
	for (const std::string &l : lines("needs"))
		if (first_word(l) == name && !loaded(l.substr(l.find(' ') + 1)))
			return -ENOENT;
	append("modules", name + " " + std::to_string(len) + " 0 - Live 0x00000000\n");
	return 0;
}

int modkern_remove(const char *name)
{
	append("log", std::string("remove ") + name + "\n");
	std::string keep;
	bool found = false;
	for (const std::string &l : lines("modules")) {
		if (first_word(l) == name)
			found = true;
		else
			keep += l + "\n";
	}
	if (!found)
		return -ENOENT;
	append("modules", keep, "w");
	return 0;
}

FILE *modkern_open_list(void)
{
	return fopen(path("modules").c_str(), "r");
}
