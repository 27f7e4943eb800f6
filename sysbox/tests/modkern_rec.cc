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
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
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
	std::ifstream in(path(file));
	for (std::string l; std::getline(in, l);)
		out.push_back(l);
	return out;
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

void log(const std::string &text)
{
	std::ofstream(path("log"), std::ios::app) << text << "\n";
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
	log("insert " + name + " " + options);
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
	std::ofstream(path("modules"), std::ios::app) << name << " " << len << " 0 - Live 0x00000000\n";
	return 0;
}

int modkern_remove(const char *name)
{
	log(std::string("remove ") + name);
	std::vector<std::string> keep;
	bool found = false;
	for (const std::string &l : lines("modules")) {
		if (first_word(l) == name)
			found = true;
		else
			keep.push_back(l);
	}
	if (!found)
		return -ENOENT;
	std::ofstream out(path("modules"), std::ios::trunc);
	for (const std::string &l : keep)
		out << l << "\n";
	return 0;
}

FILE *modkern_open_list(void)
{
	return fopen(path("modules").c_str(), "r");
}
