// Kernel-module loader: insmod, rmmod, lsmod, modinfo, modprobe and the boot-time list loader.
#include "sysbox/modelf.h"
#include "sysbox/modkern.h"
#include "vazavuz/applog.h"
#include "vazavuz/avl.h"

#include <fcntl.h>
#include <glob.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

// A module goes from known, to wanted, to present in the kernel. A failed insertion leaves it at
// MOD_PROBE with error set.
enum { MOD_FOUND = 0, MOD_PROBE = 1, MOD_LOADED = 2 };

struct module {
	std::string name;
	std::vector<std::string> depends;
	std::string options;
	size_t size = 0;
	int usage = 0;
	int state = MOD_FOUND;
	bool error = false;
	int refs = 0;
};

// One name in the tree, the module's own or an alias. The node's key points into the key string of
// the same object, so an entry must not move once inserted; name_entries therefore holds pointers.
struct module_name {
	struct avl_node avl;
	module *mod;
	bool is_alias;
	std::string key;
};

// "_" and "-" are the same character in module names.
int modname_cmp(const void *k1, const void *k2, void *)
{
	const unsigned char *a = (const unsigned char *)k1, *b = (const unsigned char *)k2;
	for (;; a++, b++) {
		// Both sides are folded while comparing, so "usb-storage" and "usb_storage" are one key,
		// while the stored spelling stays as it was. Equal characters that are NUL end the loop
		// with 0.
		unsigned ca = *a == '-' ? '_' : *a, cb = *b == '-' ? '_' : *b;
		if (ca != cb || !ca)
			return (int)ca - (int)cb;
	}
}

AVL_TREE(names, modname_cmp, false, nullptr);
std::vector<std::unique_ptr<module>> modules;
std::vector<std::unique_ptr<module_name>> name_entries;
std::vector<std::string> folders;
// True until the first pass of the first probe() call in this process is over; probe() uses it to
// hold back a retry.
bool first_pass = true;

// Iterates the modules in name order, aliases skipped.
template <typename F>
void each_module(F f)
{
	module_name *n;
	avl_for_each_element(&names, n, avl)
		if (!n->is_alias)
			f(*n->mod);
}

module *find_module(std::string_view name)
{
	// The tree compares NUL-terminated strings, which a view need not be, hence the copy. Aliases
	// match too, so the name of the module found can differ from the one asked for.
	std::string key(name);
	module_name *n = avl_find_element(&names, key.c_str(), n, avl);
	return n ? n->mod : nullptr;
}

bool add_name(module *m, std::string_view key, bool alias)
{
	auto n = std::make_unique<module_name>();
	n->mod = m;
	n->is_alias = alias;
	n->key = key;
	n->avl.key = n->key.c_str();
	// When the tree refuses the node, the entry is freed on return and the module's refs stay as
	// they were.
	if (avl_insert(&names, &n->avl))
		return false;
	m->refs++;
	name_entries.push_back(std::move(n));
	return true;
}

module *add_module(std::string_view name, std::vector<std::string> depends, size_t size)
{
	auto m = std::make_unique<module>();
	m->name = name;
	m->depends = std::move(depends);
	m->size = size;
	module *raw = m.get();
	modules.push_back(std::move(m));
	// The result is not looked at: both callers add a module only after find_module failed for its
	// name.
	add_name(raw, name, false);
	return raw;
}

// Names of a dependency field: separated by `sep`; empty or "-" is none.
std::vector<std::string> split_depends(std::string_view field, char sep)
{
	std::vector<std::string> out;
	if (field == "-")
		return out;
	while (!field.empty()) {
		size_t at = field.find(sep);
		std::string_view item = field.substr(0, at);
		// Skipping empty items copes with the trailing comma in /proc/modules: "usbcore,nls_base,"
		// gives two names, not three.
		if (!item.empty())
			out.emplace_back(item);
		if (at == std::string_view::npos)
			break;
		field.remove_prefix(at + 1);
	}
	return out;
}

// The module name of a file name or path: no directory, nothing from ".ko" on.
std::string module_name_of(std::string_view path)
{
	size_t slash = path.rfind('/');
	if (slash != std::string_view::npos)
		path.remove_prefix(slash + 1);
	// "/tmp/usb-storage.ko" becomes "usb-storage"; without ".ko" the search gives npos and substr
	// keeps the whole name.
	size_t ko = path.find(".ko");
	return std::string(path.substr(0, ko));
}

bool is_regular(const std::string &path)
{
	struct stat st;
	return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_dir(const std::string &path)
{
	struct stat st;
	return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool build_folders()
{
	folders.clear();
	struct utsname u;
	if (uname(&u))
		return false;
	std::string search;
	if (const char *ld = getenv("LD_LIBRARY_PATH"))
		search = std::string(ld) + ":";
	// "/lib" goes last, so directories from the environment win: with "/opt/lib" set and release R
	// the order is "/opt/lib/modules/R/", then "/lib/modules/R/". Those that do not exist are
	// dropped.
	search += "/lib";
	for (const std::string &dir : split_depends(search, ':')) {
		std::string f = dir + "/modules/" + u.release + "/";
		if (is_dir(f))
			folders.push_back(f);
	}
	return !folders.empty();
}

// The file of a module: the argument itself when it is a regular file, else
// the first "<folder><name>.ko".
std::string module_path(const std::string &arg)
{
	// The argument is tried as a path first, so a file of that name in the current directory wins
	// over the folders. The folders must have been filled by build_folders(); an empty result
	// means not found.
	if (is_regular(arg))
		return arg;
	for (const std::string &f : folders) {
		std::string p = f + arg + ".ko";
		if (is_regular(p))
			return p;
	}
	return std::string();
}

// A module file mapped read-only for its ".modinfo".
struct mapped_module {
	// mmap reports failure as MAP_FAILED, not null, so this start value tells the destructor that
	// there is nothing to unmap.
	void *data = MAP_FAILED;
	size_t size = 0;
	modelf_file elf{};

	~mapped_module()
	{
		if (data != MAP_FAILED)
			munmap(data, size);
	}

	bool open(const std::string &path)
	{
		int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
		if (fd < 0) {
			applog(LOG_ERR, "failed to open %s\n", path.c_str());
			return false;
		}
		struct stat st;
		if (fstat(fd, &st)) {
			applog(LOG_ERR, "failed to stat %s\n", path.c_str());
			close(fd);
			return false;
		}
		size = (size_t)st.st_size;
		data = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
		// The mapping stays valid after its descriptor is closed.
		close(fd);
		if (data == MAP_FAILED) {
			applog(LOG_ERR, "failed to mmap %s\n", path.c_str());
			return false;
		}
		int r = modelf_open(&elf, data, size);
		// modelf_open reads either byte order, but only little-endian modules are accepted here. A
		// zero endian, as left when the file is not ELF, falls through to the general message
		// below.
		if (elf.endian && elf.endian != ELFDATA_LITTLE) {
			applog(LOG_ERR, "invalid endianess: %d\n", elf.endian);
			return false;
		}
		if (r == MODELF_BAD_CLASS) {
			applog(LOG_ERR, "unknown elf format %d\n", elf.elf_class);
			return false;
		}
		if (r != MODELF_OK) {
			applog(LOG_ERR, "failed to load the .modinfo section from %s\n", path.c_str());
			return false;
		}
		return true;
	}

	static constexpr int ELFDATA_LITTLE = 1;
};

bool scan_file(const std::string &path)
{
	std::string name = module_name_of(path);
	// A name already in the tree counts as done, so with the same module in two folders the
	// earlier folder wins.
	if (find_module(name))
		return true;
	mapped_module mm;
	if (!mm.open(path))
		return false;
	std::vector<std::string> depends;
	std::vector<std::string> aliases;
	size_t pos = 0;
	std::string_view entry;
	while (modelf_next(&mm.elf, &pos, &entry)) {
		std::string_view v;
		// Testing data() rather than emptiness lets "depends=" count as a match that yields no
		// dependencies.
		if ((v = modelf_value(entry, "depends")).data())
			depends = split_depends(v, ',');
		else if ((v = modelf_value(entry, "alias")).data() && !v.empty())
			aliases.emplace_back(v);
	}
	// The names were copied into strings, so they outlive the mapping, which goes away on return.
	// The size kept is that of the file.
	module *m = add_module(name, std::move(depends), mm.size);
	for (const std::string &a : aliases)
		add_name(m, a, true);
	return true;
}

bool scan_folders()
{
	// A kernel without modules has no folder: a failed scan, not an error
	// worth a message at every boot.
	if (!build_folders())
		return false;
	// A bad file does not stop the scan, but it makes the result false, on which each caller gives
	// up.
	bool ok = true;
	for (const std::string &f : folders) {
		std::string pattern = f + "*.ko";
		glob_t g;
		if (glob(pattern.c_str(), 0, nullptr, &g) == 0)
			for (size_t i = 0; i < g.gl_pathc; i++)
				if (!scan_file(g.gl_pathv[i]))
					ok = false;
		globfree(&g);
	}
	return ok;
}

bool read_loaded()
{
	FILE *f = modkern_open_list();
	if (!f) {
		applog(LOG_ERR, "failed to open /proc/modules\n");
		return false;
	}
	char *line = nullptr;
	size_t cap = 0;
	while (getline(&line, &cap, f) > 0) {
		char *save = nullptr;
		char *name = strtok_r(line, " \t\n", &save);
		char *size = strtok_r(nullptr, " \t\n", &save);
		char *usage = strtok_r(nullptr, " \t\n", &save);
		char *deps = strtok_r(nullptr, " \t\n", &save);
		// A line has to give name, size, use count and dependencies; a shorter one is passed over.
		if (!deps)
			continue;
		module *m = find_module(name);
		// A module known from the folder scan keeps its size, aliases and dependencies and only
		// takes the use count and state. That is why the scan has to run first: scan_file would
		// skip the file of a name added here, and its aliases would be lost.
		if (!m)
			m = add_module(name, split_depends(deps, ','), strtoul(size, nullptr, 10));
		m->usage = atoi(usage);
		m->state = MOD_LOADED;
	}
	free(line);
	fclose(f);
	return true;
}

// Reads the module file and hands it to the kernel: 0 or -1.
int insert_file(const std::string &path, const std::string &options)
{
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0) {
		applog(LOG_ERR, "cannot open %s\n", path.c_str());
		return -1;
	}
	struct stat st;
	if (fstat(fd, &st)) {
		applog(LOG_ERR, "cannot open %s\n", path.c_str());
		close(fd);
		return -1;
	}
	size_t len = (size_t)st.st_size;
	// At least one byte is asked for, and nothrow turns a failed allocation into the message below
	// instead of an exception.
	std::unique_ptr<char[]> image(new (std::nothrow) char[len ? len : 1]);
	if (!image) {
		applog(LOG_ERR, "out of memory\n");
		close(fd);
		return -1;
	}
	size_t got = 0;
	// read may return less than asked or be interrupted, so it goes on until len bytes are in. A
	// file that ends early leaves got short and is refused below.
	while (got < len) {
		ssize_t n = read(fd, image.get() + got, len - got);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			break;
		got += (size_t)n;
	}
	close(fd);
	if (got != len) {
		applog(LOG_ERR, "failed to read full module %s\n", path.c_str());
		return -1;
	}
	int r = modkern_insert(image.get(), len, options.c_str());
	// A module the kernel already has counts as inserted, since the wanted state is reached.
	if (r && r != -EEXIST) {
		applog(LOG_ERR, "failed to insert %s\n", path.c_str());
		return -1;
	}
	return 0;
}

int insert_module(module &m)
{
	std::string path = module_path(m.name);
	if (path.empty()) {
		applog(LOG_ERR, "missing module %s\n", m.name.c_str());
		return -1;
	}
	return insert_file(path, m.options);
}

void mark_depends(module &m)
{
	for (const std::string &d : m.depends) {
		module *dep = find_module(d);
		if (!dep) {
			applog(LOG_ERR, "failed to find dependency %s\n", d.c_str());
			continue;
		}
		// The state changes before the recursion, so a dependency cycle ends at the first module
		// met again. Loaded modules are left alone, and an unknown dependency is only logged here;
		// missing_depends keeps its dependent from being inserted.
		if (dep->state == MOD_FOUND) {
			dep->state = MOD_PROBE;
			mark_depends(*dep);
		}
	}
}

// Counts the direct dependencies that are unknown or not loaded; 0 means the module can be
// inserted now. With verbose each one is named in the log.
int missing_depends(const module &m, bool verbose)
{
	int missing = 0;
	for (const std::string &d : m.depends) {
		module *dep = find_module(d);
		if (!dep) {
			if (verbose)
				applog(LOG_ERR, "missing dependency %s\n", d.c_str());
			missing++;
		} else if (dep->state != MOD_LOADED) {
			if (verbose)
				applog(LOG_ERR, "dependency not loaded %s\n", d.c_str());
			missing++;
		}
	}
	return missing;
}

// Inserts every wanted module whose dependencies are loaded, pass after
// pass; the result is the number of modules still wanted.
int probe(bool retries)
{
	// Only states change during this walk, not the tree. A dependency marked here may be visited
	// again later, which finds its own dependencies marked already.
	each_module([](module &m) {
		if (m.state == MOD_PROBE)
			mark_depends(m);
	});
	bool retry = false;
	for (;;) {
		int loaded = 0, failed = 0, skipped = 0;
		// If a needs b, the first pass skips a and loads b, the second loads a, and the third
		// loads nothing and returns 0. The name order thus need not follow the dependencies.
		each_module([&](module &m) {
			bool done = false;
			// A module that failed before is left out of ordinary passes and tried again only in a
			// retry pass.
			if (m.state == MOD_PROBE && missing_depends(m, false) == 0 && (!m.error || retry)) {
				if (insert_module(m) == 0) {
					m.state = MOD_LOADED;
					m.error = false;
					loaded++;
					done = true;
				} else {
					m.error = true;
				}
			}
			if (!done) {
				if (m.error)
					failed++;
				else if (m.state == MOD_PROBE)
					skipped++;
			}
		});
		bool next_retry = false;
		// Failed modules get another try in two cases: something was loaded and nobody waits for a
		// dependency, or nothing was loaded, this pass was no retry and it was not the first pass.
		// The first case ends because each such pass loads at least one module more, the second
		// because of !retry. A module that failed in an earlier probe(false) gets its next attempt
		// this way.
		if (retries)
			next_retry = (loaded > 0 && failed > 0 && skipped == 0) ||
				     (loaded == 0 && failed > 0 && !retry && !first_pass);
		first_pass = false;
		retry = next_retry;
		if (loaded == 0 && !retry)
			return skipped + failed;
	}
}

void report_unprobed(int left, bool with_counts)
{
	applog(LOG_ERR, "%d module%s could not be probed\n", left, left == 1 ? "" : "s");
	each_module([&](module &m) {
		if (m.state != MOD_PROBE && !m.error)
			return;
		if (with_counts) {
			// Runs before the module's own line is logged, so the missing dependencies appear
			// above it.
			int n = missing_depends(m, true);
			applog(LOG_ERR, "- %s - %d\n", m.name.c_str(), n);
		} else {
			applog(LOG_ERR, "- %s\n", m.name.c_str());
		}
	});
}

int main_insmod(int argc, char **argv)
{
	if (argc < 2) {
		applog(LOG_INFO, "Usage:\n\tinsmod filename [args]\n");
		return 255;
	}
	std::string name = module_name_of(argv[1]);
	if (!read_loaded())
		return 255;
	module *m = find_module(name);
	if (m && m->state == MOD_LOADED) {
		applog(LOG_ERR, "module is already loaded - %s\n", name.c_str());
		return 255;
	}
	std::string options;
	for (int i = 2; i < argc; i++) {
		// The kernel takes one parameter string, so the arguments are joined again: "a=1" and
		// "b=2" become "a=1 b=2".
		if (i > 2)
			options += ' ';
		options += argv[i];
	}
	// No scan runs for insmod, so the folders that module_path searches are filled here.
	// Dependencies are not loaded either.
	if (!build_folders()) {
		fprintf(stderr, "Failed to find the folder holding the modules\n");
		return 255;
	}
	std::string path = module_path(argv[1]);
	// For "foo.ko" that is no file here, the first search tries "foo.ko.ko" in the folders; the
	// bare name then finds "foo.ko".
	if (path.empty())
		path = module_path(name);
	if (path.empty()) {
		fprintf(stderr, "Failed to find %s. Maybe it is a built in module ?\n", name.c_str());
		return 255;
	}
	return insert_file(path, options) ? 255 : 0;
}

// rmmod and modinfo take exactly one module.
bool one_module(int argc, const char *command)
{
	if (argc == 2)
		return true;
	applog(LOG_INFO, "Usage:\n\t%s module\n", command);
	return false;
}

int main_rmmod(int argc, char **argv)
{
	if (!one_module(argc, "rmmod"))
		return 255;
	if (!read_loaded())
		return 255;
	module *m = find_module(module_name_of(argv[1]));
	if (!m || m->state != MOD_LOADED) {
		applog(LOG_ERR, "module is not loaded\n");
		return 255;
	}
	// Passes the spelling from /proc/modules, not the argument, so "usb-storage" removes the
	// module listed as "usb_storage".
	int r = modkern_remove(m->name.c_str());
	if (r) {
		applog(LOG_ERR, "unloading the module failed\n");
		return 255;
	}
	return 0;
}

int main_lsmod(int, char **)
{
	if (!read_loaded())
		return 255;
	each_module([](module &m) {
		if (m.state != MOD_LOADED)
			return;
		std::string deps;
		for (const std::string &d : m.depends) {
			if (!deps.empty())
				deps += ',';
			deps += d;
		}
		printf("%-20s%8zu%3d %s\n", m.name.c_str(), m.size, m.usage, deps.c_str());
	});
	return 0;
}

int main_modinfo(int argc, char **argv)
{
	if (!one_module(argc, "modinfo"))
		return 255;
	if (!scan_folders())
		return 255;
	module *m = find_module(module_name_of(argv[1]));
	if (!m) {
		applog(LOG_ERR, "cannot find module - %s\n", argv[1]);
		return 255;
	}
	// An argument that is a file is shown itself; otherwise the module's own name is searched for,
	// which also resolves an alias to its file.
	std::string path = module_path(argv[1]);
	if (path.empty())
		path = module_path(m->name);
	if (path.empty()) {
		applog(LOG_ERR, "cannot find path of module - %s\n", argv[1]);
		return 255;
	}
	mapped_module mm;
	if (!mm.open(path))
		return 0;
	printf("module:\t\t%s\n", path.c_str());
	size_t pos = 0;
	std::string_view entry;
	while (modelf_next(&mm.elf, &pos, &entry)) {
		// An entry without "=" gives npos: the whole entry becomes the key and the value stays
		// empty.
		size_t eq = entry.find('=');
		std::string_view key = entry.substr(0, eq);
		std::string_view value = eq == std::string_view::npos ? std::string_view() : entry.substr(eq + 1);
		if (key.starts_with("parm"))
			continue;
		// The views have no NUL behind them, so the precision bounds the output. Values line up at
		// column 16: "license:" fills 8 columns and needs one tab, "alias:" fills 6 and needs two.
		printf("%.*s:%s%.*s\n", (int)key.size(), key.data(), key.size() < 7 ? "\t\t" : "\t",
		       (int)value.size(), value.data());
	}
	return 0;
}

int main_modprobe(int argc, char **argv)
{
	bool quiet = false;
	int opt;
	while ((opt = getopt(argc, argv, "q")) != -1) {
		if (opt != 'q') {
			// Pushes optind past the arguments so that an unknown option ends in the usage
			// message.
			optind = argc + 1;
			break;
		}
		quiet = true;
	}
	if (optind >= argc) {
		applog(LOG_INFO, "Usage:\n\tmodprobe [-q] filename\n");
		return 255;
	}
	if (!scan_folders() || !read_loaded())
		return 255;
	const char *arg = argv[optind];
	module *m = find_module(module_name_of(arg));
	if (!m) {
		if (!quiet)
			applog(LOG_ERR, "failed to find a module named %s\n", arg);
		return 255;
	}
	if (m->state == MOD_LOADED) {
		if (!quiet)
			applog(LOG_ERR, "%s is already loaded\n", arg);
		return 0;
	}
	m->state = MOD_PROBE;
	int left = probe(true);
	if (left)
		report_unprobed(left, false);
	return 0;
}

// One list file: each line names a module and, after a blank, its options.
void read_list(const char *path)
{
	FILE *f = fopen(path, "r");
	if (!f) {
		applog(LOG_ERR, "failed to open %s\n", path);
		return;
	}
	const char *base = strrchr(path, '/');
	base = base ? base + 1 : path;
	// A file name starting with a digit, or another byte below ':', is loaded line by line, so
	// "10-usb" takes effect at once. Modules from other files are only marked and wait for the
	// last probe in main_loader.
	bool eager = (unsigned char)base[0] < ':';
	char *line = nullptr;
	size_t cap = 0;
	while (getline(&line, &cap, f) > 0) {
		line[strcspn(line, "\n")] = 0;
		char *options = strpbrk(line, " \t");
		if (options)
			*options++ = 0;
		module *m = find_module(module_name_of(line));
		// A blank line ends up here too unless a module has an empty name, and a loaded module
		// keeps its state.
		if (!m || m->state == MOD_LOADED)
			continue;
		if (options && *options)
			m->options = options;
		m->state = MOD_PROBE;
		if (eager)
			probe(false);
	}
	free(line);
	fclose(f);
}

int main_loader(int argc, char **argv)
{
	applog_open(APPLOG_KMSG, LOG_USER, "modtool");
	std::string pattern = (argc > 1 ? argv[1] : "/etc/modules.d/");
	// The argument is a prefix, so a directory needs its trailing slash. glob sorts its results,
	// which lets numbers in front of the file names set the order.
	pattern += "*";
	if (!scan_folders() || !read_loaded())
		return 255;
	applog(LOG_INFO, "loading kernel modules from %s\n", pattern.c_str());
	glob_t g;
	if (glob(pattern.c_str(), 0, nullptr, &g) == 0)
		for (size_t i = 0; i < g.gl_pathc; i++)
			read_list(g.gl_pathv[i]);
	globfree(&g);
	// Loads what the lists only marked and retries what failed in the eager probes.
	int left = probe(true);
	if (left == 0)
		applog(LOG_INFO, "done loading kernel modules from %s\n", pattern.c_str());
	else
		report_unprobed(left, true);
	return 0;
}

} // namespace

int main(int argc, char **argv)
{
	const char *prog = strrchr(argv[0], '/');
	prog = prog ? prog + 1 : argv[0];
	static const struct {
		const char *name;
		int (*run)(int, char **);
	} commands[] = {
		{"insmod", main_insmod},   {"rmmod", main_rmmod},       {"lsmod", main_lsmod},
		{"modinfo", main_modinfo}, {"modprobe", main_modprobe},
	};
	// The name the program was started under picks the command; any other name runs the boot-time
	// loader.
	for (const auto &c : commands)
		if (!strcmp(prog, c.name))
			return c.run(argc, argv);
	return main_loader(argc, argv);
}
