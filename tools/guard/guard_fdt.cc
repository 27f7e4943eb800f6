// guard_fdt: a flattened device tree unpacked into a directory, as the kernel shows it.
#include "guard_fdt.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "guard_fd.h"

namespace {

// Checks the header of the blob, cuts out its structure and strings blocks and lets a walker read
// the structure token by token. A stack of open directories mirrors the nodes being read: a begin
// token pushes one, an end token pops it, and a property becomes a file in the top one. The first
// error ends the walk, and what was written by then stays on disk.
constexpr uint32_t FDT_MAGIC = 0xd00dfeed;
constexpr uint32_t FDT_BEGIN_NODE = 1, FDT_END_NODE = 2, FDT_PROP = 3, FDT_NOP = 4, FDT_END = 9;
constexpr size_t FDT_MAX_DEPTH = 64;

// The caller must have checked that four bytes exist at the offset.
uint32_t be32(std::span<const uint8_t> b, size_t off)
{
	return (uint32_t)b[off] << 24 | (uint32_t)b[off + 1] << 16 | (uint32_t)b[off + 2] << 8 | b[off + 3];
}

// A name that is safe as one path component.
bool plain_name(std::string_view n)
{
	return !n.empty() && n != "." && n != ".." && n.find('/') == std::string_view::npos;
}

// A short write drops the written part from the view and the loop sends the rest.
int write_all(int fd, std::span<const uint8_t> data)
{
	while (!data.empty()) {
		ssize_t n = write(fd, data.data(), data.size());
		if (n < 0) {
			if (errno == EINTR)
				continue;
			return -errno;
		}
		data = data.subspan((size_t)n);
	}
	return 0;
}

class walker {
public:
	walker(std::span<const uint8_t> st, std::span<const uint8_t> strs) : st_(st), strs_(strs) {}

	int run(int top)
	{
		std::vector<guard_fd> dirs;
		for (;;) {
			if (pos_ + 4 > st_.size())
				return -EINVAL;
			uint32_t tok = be32(st_, pos_);
			pos_ += 4;
			switch (tok) {
			case FDT_BEGIN_NODE: {
				std::string_view name;
				if (int r = cstring(st_, pos_, name); r < 0)
					return r;
				// The 1 counts the terminator: the root's empty name at 4 ends at 5, and the next
				// token is at 8.
				pos_ = align(pos_ + name.size() + 1);
				if (dirs.empty()) {
					// The root node: its name is empty.
					dirs.emplace_back(dup(top));
				} else {
					// The root counts too, so at most 64 directories are open at once.
					if (!plain_name(name) || dirs.size() >= FDT_MAX_DEPTH)
						return -EINVAL;
					std::string n(name);
					// An existing directory is reused, but O_NOFOLLOW below rejects a symbolic
					// link in its place.
					if (mkdirat(dirs.back().get(), n.c_str(), 0755) && errno != EEXIST)
						return -errno;
					dirs.emplace_back(openat(dirs.back().get(), n.c_str(),
								 O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
				}
				if (!dirs.back().ok())
					return -errno;
				break;
			}
			case FDT_END_NODE:
				if (dirs.empty())
					return -EINVAL;
				dirs.pop_back();
				break;
			case FDT_PROP: {
				if (dirs.empty() || pos_ + 8 > st_.size())
					return -EINVAL;
				uint32_t len = be32(st_, pos_), nameoff = be32(st_, pos_ + 4);
				pos_ += 8;
				// The check above keeps pos_ within the block, so this subtraction cannot wrap.
				if (len > st_.size() - pos_)
					return -EINVAL;
				std::string_view name;
				if (int r = cstring(strs_, nameoff, name); r < 0)
					return r;
				if (!plain_name(name))
					return -EINVAL;
				std::string n(name);
				guard_fd f(openat(dirs.back().get(), n.c_str(),
						  O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0444));
				if (!f.ok())
					return -errno;
				if (int r = write_all(f.get(), st_.subspan(pos_, len)); r < 0)
					return r;
				// Padding may carry pos_ past the end; the check before the next token catches
				// that.
				pos_ = align(pos_ + len);
				break;
			}
			case FDT_NOP:
				break;
			case FDT_END:
				// An end token inside an open node is an error.
				return dirs.empty() ? 0 : -EINVAL;
			default:
				return -EINVAL;
			}
		}
	}

private:
	static size_t align(size_t p) { return (p + 3) & ~(size_t)3; }

	static int cstring(std::span<const uint8_t> b, size_t off, std::string_view &out)
	{
		if (off >= b.size())
			return -EINVAL;
		// The search stops at the block's end, so an unterminated name is refused.
		const void *end = memchr(b.data() + off, 0, b.size() - off);
		if (!end)
			return -EINVAL;
		out = std::string_view((const char *)b.data() + off, (const uint8_t *)end - b.data() - off);
		return 0;
	}

	std::span<const uint8_t> st_, strs_;
	size_t pos_ = 0;
};

} // namespace

int fdt_unpack(int dir, std::span<const uint8_t> blob)
{
	if (blob.size() < 40 || be32(blob, 0) != FDT_MAGIC)
		return -EINVAL;
	size_t total = be32(blob, 4);
	size_t st_off = be32(blob, 8), strs_off = be32(blob, 12);
	size_t strs_len = be32(blob, 32), st_len = be32(blob, 36);
	// Each offset is compared with the total before it is subtracted, so no difference wraps.
	if (total > blob.size() || st_off > total || st_len > total - st_off || strs_off > total ||
	    strs_len > total - strs_off)
		return -EINVAL;
	walker w(blob.subspan(st_off, st_len), blob.subspan(strs_off, strs_len));
	return w.run(dir);
}
