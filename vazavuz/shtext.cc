// Shell text: whole-input reads, shell names and quoting.
#include "vazavuz/shtext.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

// Reads a descriptor to its end in 64 KiB pieces, checks names by ASCII ranges rather than locale,
// and builds single-quoted shell words. The file size only serves to reserve memory; the end is
// decided by read returning 0.
bool shtext_read_fd(int fd, std::string &out)
{
	struct stat st;
	if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
		out.reserve(out.size() + size_t(st.st_size) + 1);
	char buf[65536];
	for (;;) {
		ssize_t n = read(fd, buf, sizeof(buf));
		if (n == 0)
			return true;
		if (n < 0) {
			if (errno == EINTR)
				continue;
			return false;
		}
		out.append(buf, size_t(n));
	}
}

bool shtext_is_name(std::string_view s)
{
	if (s.empty() || (s[0] >= '0' && s[0] <= '9'))
		return false;
	for (char c : s)
		if (!(c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))
			return false;
	return true;
}

void shtext_append_quoted(std::string &out, std::string_view v)
{
	out += '\'';
	// Runs between quotes at once: configuration export goes through here.
	for (size_t q; (q = v.find('\'')) != std::string_view::npos; v.remove_prefix(q + 1)) {
		// For it's the first pass adds it and the escaped quote, leaving s; the result is
		// 'it'\''s'.
		out.append(v.data(), q);
		out += "'\\''";
	}
	out.append(v);
	out += '\'';
}
