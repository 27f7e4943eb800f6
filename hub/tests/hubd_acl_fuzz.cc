// Fuzz target: the daemon's access-list files and its checks against them.
// Input: an event pattern on the first line, the file's text after it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "hub/hubd_acl.h"

namespace {

std::string dir;

bool write_file(const std::string &path, const char *data, size_t len)
{
	FILE *f = fopen(path.c_str(), "w");
	if (!f)
		return false;
	bool ok = fwrite(data, 1, len, f) == len;
	return fclose(f) == 0 && ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (dir.empty()) {
		char tmpl[] = "/tmp/hubdaclfuzz.XXXXXX";
		if (!mkdtemp(tmpl))
			abort();
		dir = tmpl;
	}
	const char *text = (const char *)data;
	const char *nl = (const char *)memchr(text, '\n', size);
	if (!nl)
		return 0;
	std::string pattern(text, nl - text);
	if (pattern.find('\0') != std::string::npos)
		return 0;
	if (!write_file(dir + "/a.json", nl + 1, size - (nl + 1 - text)))
		abort();
	hubd_acl_load(dir.c_str());
	const hubd_cred who[] = { { 65534, 65534 }, { 0, 0 } };
	for (auto &c : who) {
		(void)hubd_acl_may_call(&c, pattern.c_str(), "m");
		(void)hubd_acl_may_see(&c, pattern.c_str());
		for (int k = 0; k < HUBD_ACL_KINDS; k++)
			(void)hubd_acl_may(&c, (hubd_acl_kind)k, pattern.c_str());
	}
	// A listen pattern that is allowed allows each event type it matches.
	if (!pattern.empty() && pattern.back() == '*' && hubd_acl_may(&who[0], HUBD_ACL_LISTEN, pattern.c_str())) {
		std::string prefix = pattern.substr(0, pattern.size() - 1);
		for (const char *rest : { "", "x", ".a-b", "??" }) {
			std::string name = prefix + rest;
			if (!name.empty() && name.back() != '*' && !hubd_acl_may(&who[0], HUBD_ACL_LISTEN, name.c_str()))
				abort();
		}
	}
	hubd_acl_free();
	return 0;
}
