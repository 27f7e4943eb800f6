// Access lists of the bus daemon, read from JSON files.
#include "hub/hubd_acl.h"

#include <dirent.h>
#include <fnmatch.h>
#include <grp.h>
#include <json-c/json.h>
#include <pwd.h>
#include <syslog.h>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct acl_access {
	std::string object;
	std::vector<std::string> methods;
};

struct acl_entry {
	bool group;
	unsigned id;
	std::vector<acl_access> access;
	std::vector<std::string> lists[HUBD_ACL_KINDS];
};

std::vector<acl_entry> entries;

const char *const list_names[HUBD_ACL_KINDS] = { "subscribe", "publish", "send", "listen" };

void read_strings(json_object *arr, std::vector<std::string> &out)
{
	if (!arr || !json_object_is_type(arr, json_type_array))
		return;
	for (size_t i = 0; i < json_object_array_length(arr); i++) {
		json_object *v = json_object_array_get_idx(arr, i);
		if (json_object_is_type(v, json_type_string))
			out.emplace_back(json_object_get_string(v));
	}
}

bool load_file(const std::string &path)
{
	json_object *root = json_object_from_file(path.c_str());
	if (!root || !json_object_is_type(root, json_type_object)) {
		syslog(LOG_WARNING, "%s: not a JSON object, skipped", path.c_str());
		json_object_put(root);
		return false;
	}
	acl_entry e{};
	json_object *v;
	if (json_object_object_get_ex(root, "user", &v) && json_object_is_type(v, json_type_string)) {
		struct passwd *pw = getpwnam(json_object_get_string(v));
		if (!pw) {
			syslog(LOG_WARNING, "%s: unknown user, skipped", path.c_str());
			json_object_put(root);
			return false;
		}
		e.id = pw->pw_uid;
	} else if (json_object_object_get_ex(root, "group", &v) && json_object_is_type(v, json_type_string)) {
		struct group *gr = getgrnam(json_object_get_string(v));
		if (!gr) {
			syslog(LOG_WARNING, "%s: unknown group, skipped", path.c_str());
			json_object_put(root);
			return false;
		}
		e.group = true;
		e.id = gr->gr_gid;
	} else {
		syslog(LOG_WARNING, "%s: names neither user nor group, skipped", path.c_str());
		json_object_put(root);
		return false;
	}
	if (json_object_object_get_ex(root, "access", &v) && json_object_is_type(v, json_type_object)) {
		json_object_object_foreach(v, key, val) {
			acl_access a;
			a.object = key;
			json_object *m;
			if (json_object_is_type(val, json_type_object) &&
			    json_object_object_get_ex(val, "methods", &m))
				read_strings(m, a.methods);
			e.access.push_back(std::move(a));
		}
	}
	for (int k = 0; k < HUBD_ACL_KINDS; k++) {
		if (json_object_object_get_ex(root, list_names[k], &v))
			read_strings(v, e.lists[k]);
	}
	entries.push_back(std::move(e));
	json_object_put(root);
	return true;
}

bool applies(const acl_entry &e, const hubd_cred *c)
{
	return e.group ? e.id == c->gid : e.id == c->uid;
}

bool glob(const std::string &pattern, const char *s)
{
	return fnmatch(pattern.c_str(), s, 0) == 0;
}

// Length of the glob element at g[i] (a character, `?`, `*`, a bracket
// expression or an escaped character).
size_t element_len(const std::string &g, size_t i)
{
	if (g[i] == '\\' && i + 1 < g.size())
		return 2;
	if (g[i] != '[')
		return 1;
	size_t j = i + 1;
	if (j < g.size() && (g[j] == '!' || g[j] == '^'))
		j++;
	if (j < g.size() && g[j] == ']')
		j++;
	while (j < g.size() && g[j] != ']')
		j++;
	return j < g.size() ? j - i + 1 : 1;
}

// True when the one-character element matches the character c.
bool element_matches(const std::string &g, size_t i, size_t n, char c)
{
	if (g[i] == '?')
		return true;
	std::string elem = g.substr(i, n);
	char s[2] = { c, 0 };
	return fnmatch(elem.c_str(), s, 0) == 0;
}

// True when the grant glob matches every name that starts with `prefix`:
// the prefix is consumed literally and what is left of the glob is stars.
bool covers_prefix(const std::string &g, const char *prefix)
{
	size_t pl = strlen(prefix);
	// reach[j]: the glob up to element position j can have consumed the
	// prefix so far (a standard glob match, one prefix character a step).
	std::vector<size_t> starts;
	for (size_t i = 0; i < g.size(); i += element_len(g, i))
		starts.push_back(i);
	size_t ne = starts.size();
	std::vector<char> cur(ne + 1, 0), next(ne + 1, 0);
	auto close_stars = [&](std::vector<char> &v) {
		for (size_t j = 0; j < ne; j++)
			if (v[j] && g[starts[j]] == '*')
				v[j + 1] = 1;
	};
	cur[0] = 1;
	close_stars(cur);
	for (size_t k = 0; k < pl; k++) {
		std::fill(next.begin(), next.end(), 0);
		for (size_t j = 0; j < ne; j++) {
			if (!cur[j])
				continue;
			size_t i = starts[j], n = (j + 1 < ne ? starts[j + 1] : g.size()) - i;
			if (g[i] == '*')
				next[j] = 1;
			else if (g[i] == '\\' && n == 2 ? g[i + 1] == prefix[k] : element_matches(g, i, n, prefix[k]))
				next[j + 1] = 1;
		}
		close_stars(next);
		cur.swap(next);
	}
	// Some position reached from which only stars remain, one at least.
	for (size_t j = 0; j < ne; j++) {
		if (!cur[j])
			continue;
		bool stars = true;
		for (size_t r = j; r < ne && stars; r++)
			stars = g[starts[r]] == '*';
		if (stars)
			return true;
	}
	return false;
}

// An event pattern as registered: a trailing `*` matches any rest, every
// other character stands for itself.  Allowed only when each event type it
// can match is granted.
bool grant_covers(const std::string &g, const char *pattern)
{
	size_t l = strlen(pattern);
	if (!l || pattern[l - 1] != '*')
		return glob(g, pattern);
	std::string prefix(pattern, l - 1);
	return covers_prefix(g, prefix.c_str());
}

}  // namespace

int hubd_acl_load(const char *dir)
{
	entries.clear();
	DIR *d = opendir(dir);
	if (!d)
		return 0;
	std::vector<std::string> files;
	while (struct dirent *de = readdir(d)) {
		size_t l = strlen(de->d_name);
		if (de->d_name[0] != '.' && l > 5 && !strcmp(de->d_name + l - 5, ".json"))
			files.push_back(std::string(dir) + "/" + de->d_name);
	}
	closedir(d);
	std::sort(files.begin(), files.end());
	int n = 0;
	for (auto &f : files)
		n += load_file(f);
	return n;
}

void hubd_acl_free(void)
{
	entries.clear();
	entries.shrink_to_fit();
}

bool hubd_acl_may_call(const struct hubd_cred *c, const char *path, const char *method)
{
	if (c->uid == 0)
		return true;
	if (!path || !method)
		return false;
	for (auto &e : entries) {
		if (!applies(e, c))
			continue;
		for (auto &a : e.access) {
			if (!glob(a.object, path))
				continue;
			for (auto &m : a.methods)
				if (glob(m, method))
					return true;
		}
	}
	return false;
}

bool hubd_acl_may_see(const struct hubd_cred *c, const char *path)
{
	if (c->uid == 0)
		return true;
	if (!path)
		return false;
	for (auto &e : entries) {
		if (!applies(e, c))
			continue;
		for (auto &a : e.access)
			if (glob(a.object, path))
				return true;
	}
	return false;
}

bool hubd_acl_may(const struct hubd_cred *c, enum hubd_acl_kind kind, const char *name)
{
	if (c->uid == 0)
		return true;
	if (!name)
		return false;
	for (auto &e : entries) {
		if (!applies(e, c))
			continue;
		for (auto &p : e.lists[kind])
			if (kind == HUBD_ACL_LISTEN ? grant_covers(p, name) : glob(p, name))
				return true;
	}
	return false;
}
