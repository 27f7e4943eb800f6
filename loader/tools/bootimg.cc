// bootimg: root archive, LZMA streams, device-tree slot and ELF wrapper of the boot image
#include "loader/tools/bootimg.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <lzma.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// Builds the parts of a boot image in memory and reads and writes them as files. A root directory
// becomes a cpio archive and then an LZMA stream; a kernel image gets its device tree before it is
// compressed, since the slot cannot be patched afterwards; the finished loader is wrapped in an
// ELF file. Functions that can fail return false and put the reason in err. System errors are
// worded from errno, so that text has to be made before another call can change it.
std::string sys_error(const std::string &what)
{
	return what + ": " + std::strerror(errno);
}

// Appends the low n bytes of v, lowest first: 0x80001000 with n = 4 gives 00 10 00 80.
void put_le(bootimg_bytes &b, uint64_t v, int n)
{
	for (int i = 0; i < n; i++)
		b.push_back(uint8_t(v >> (8 * i)));
}

// Alignment counts from the start of b, so it matches file offsets as long as b holds the file
// from its first byte.
void pad_to(bootimg_bytes &b, size_t align)
{
	while (b.size() % align)
		b.push_back(0);
}

// Appends newc entries to a buffer owned by the caller, which must outlive the writer.
struct cpio_writer {
	bootimg_bytes &out;
	uint32_t mtime;
	// Raised before use, so numbering starts at 1 and the trailer keeps 0. As numbers are not
	// shared, files hard-linked in the source are stored as separate copies.
	uint32_t ino = 0;

	void entry(const std::string &name, uint32_t mode, uint32_t nlink, uint32_t rmajor,
		   uint32_t rminor, const bootimg_bytes &data)
	{
		// Six magic characters and 13 fields of eight digits make 110, plus the NUL that snprintf
		// writes and the archive leaves out.
		char hdr[111];
		// Fields in order: inode, mode, uid, gid, links, mtime, data size, device major and minor,
		// rdev major and minor, name size with its NUL, checksum. The zero uid and gid make root
		// the owner.
		std::snprintf(hdr, sizeof hdr,
			      "070701%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X",
			      name == "TRAILER!!!" ? 0 : ++ino, mode, 0u, 0u, nlink, mtime,
			      unsigned(data.size()), 0u, 0u, rmajor, rminor,
			      unsigned(name.size() + 1), 0u);
		out.insert(out.end(), hdr, hdr + 110);
		out.insert(out.end(), name.begin(), name.end());
		out.push_back(0);
		pad_to(out, 4);
		out.insert(out.end(), data.begin(), data.end());
		pad_to(out, 4);
	}
};

// Adds everything below root/rel depth first, writing a directory's entry before descending so
// that it exists when its contents are unpacked. A failure at any depth ends the whole walk.
bool cpio_walk(cpio_writer &w, const std::string &root, const std::string &rel, std::string &err)
{
	std::string dir = rel.empty() ? root : root + "/" + rel;
	DIR *d = opendir(dir.c_str());
	if (!d) {
		err = sys_error(dir);
		return false;
	}
	std::vector<std::string> names;
	while (struct dirent *e = readdir(d)) {
		if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, ".."))
			names.push_back(e->d_name);
	}
	closedir(d);
	// readdir gives no fixed order; sorting makes the same tree yield the same archive. The
	// directory is already closed, so nesting does not pile up open descriptors.
	std::sort(names.begin(), names.end());

	for (const std::string &n : names) {
		std::string name = rel.empty() ? n : rel + "/" + n;
		std::string path = root + "/" + name;
		struct stat st;
		// lstat describes a symbolic link itself, so links are stored as links and not followed.
		if (lstat(path.c_str(), &st) != 0) {
			err = sys_error(path);
			return false;
		}
		bootimg_bytes data;
		uint32_t rmajor = 0, rminor = 0, nlink = 1;
		if (S_ISREG(st.st_mode)) {
			if (!bootimg_read_file(path, data, err))
				return false;
		} else if (S_ISLNK(st.st_mode)) {
			std::vector<char> target(size_t(st.st_size) + 1);
			ssize_t len = readlink(path.c_str(), target.data(), target.size());
			if (len < 0) {
				err = sys_error(path);
				return false;
			}
			// readlink adds no NUL, so its return value sets the length of the stored target.
			data.assign(target.begin(), target.begin() + len);
		} else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
			rmajor = major(st.st_rdev);
			rminor = minor(st.st_rdev);
		} else if (S_ISDIR(st.st_mode)) {
			nlink = 2;
		}
		// dev and dev/console lead the archive already.
		if (name != "dev" && name != "dev/console")
			w.entry(name, st.st_mode, nlink, rmajor, rminor, data);
		// Also descends into dev, whose own entry was skipped, so other nodes below it still reach
		// the archive.
		if (S_ISDIR(st.st_mode) && !cpio_walk(w, root, name, err))
			return false;
	}
	return true;
}

} // namespace

bool bootimg_cpio(const std::string &root, uint32_t mtime, bootimg_bytes &out, std::string &err)
{
	struct stat st;
	// stat follows links here, so root itself may be a symbolic link to a directory.
	if (stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
		err = root + ": not a directory";
		return false;
	}
	out.clear();
	cpio_writer w{out, mtime};
	// Written from constants, so the source tree needs no device node, which usually takes root
	// rights to create.
	w.entry("dev", S_IFDIR | 0755, 2, 0, 0, {});
	w.entry("dev/console", S_IFCHR | 0600, 1, 5, 1, {});
	if (!cpio_walk(w, root, "", err))
		return false;
	w.entry("TRAILER!!!", 0, 1, 0, 0, {});
	pad_to(out, 512);
	return true;
}

// Writes the 13-byte .lzma header by hand and appends a raw LZMA1 stream. With known_size false
// the size field is all ones and the stream closes with an end marker.
bool bootimg_lzma(const bootimg_bytes &in, uint32_t dict, bool known_size, bootimg_bytes &out,
		  std::string &err)
{
	lzma_options_lzma opt;
	// The preset call returns true on failure. Its dictionary size and lc, lp and pb are replaced
	// below; the other encoder settings stay.
	if (lzma_lzma_preset(&opt, 9)) {
		err = "LZMA preset not supported";
		return false;
	}
	opt.dict_size = dict;
	// The byte packs (pb * 5 + lp) * 9 + lc. For 0x6D, or 109: lc = 109 % 9 = 1, lp = 19 / 9 = 2,
	// pb = 109 / 45 = 2.
	opt.lc = BOOTIMG_PROPS % 9;
	opt.lp = BOOTIMG_PROPS % 45 / 9;
	opt.pb = BOOTIMG_PROPS / 45;
	opt.ext_flags = known_size ? 0 : LZMA_LZMA1EXT_ALLOW_EOPM;
	uint64_t size = known_size ? in.size() : UINT64_MAX;
	lzma_set_ext_size(opt, size);
	lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};

	out.clear();
	out.push_back(BOOTIMG_PROPS);
	put_le(out, dict, 4);
	put_le(out, size, 8);

	lzma_stream strm = LZMA_STREAM_INIT;
	lzma_ret ret = lzma_raw_encoder(&strm, filters);
	if (ret != LZMA_OK) {
		err = "LZMA encoder set-up failed (" + std::to_string(int(ret)) + ")";
		return false;
	}
	strm.next_in = in.data();
	strm.avail_in = in.size();
	uint8_t buf[1 << 16];
	// The whole input is on hand, so finishing is requested from the first call. LZMA_OK means
	// more output is due and another buffer is offered; the last, partly filled one is appended
	// before the result is examined.
	do {
		strm.next_out = buf;
		strm.avail_out = sizeof buf;
		ret = lzma_code(&strm, LZMA_FINISH);
		out.insert(out.end(), buf, buf + (sizeof buf - strm.avail_out));
	} while (ret == LZMA_OK);
	lzma_end(&strm);
	if (ret != LZMA_STREAM_END) {
		err = "LZMA encoding failed (" + std::to_string(int(ret)) + ")";
		return false;
	}
	return true;
}

// Applies the loader's own size limits at build time, since the loader halts on an empty or too
// large kernel. The size is stored because the loader reads it from the header.
bool bootimg_kernel_stream(const bootimg_bytes &kernel, bootimg_bytes &out, std::string &err)
{
	if (kernel.empty()) {
		err = "kernel image is empty";
		return false;
	}
	if (kernel.size() > BOOTIMG_KERNEL_MAX) {
		err = "kernel image of " + std::to_string(kernel.size()) +
		      " bytes would reach the loader's link base (at most " +
		      std::to_string(BOOTIMG_KERNEL_MAX) + ")";
		return false;
	}
	return bootimg_lzma(kernel, BOOTIMG_KERNEL_DICT, true, out, err);
}

// Every check comes before the first write, so a refusal leaves the kernel untouched.
bool bootimg_put_dtb(bootimg_bytes &kernel, const bootimg_bytes &dtb, std::string &err)
{
	const size_t mlen = sizeof BOOTIMG_MARKER - 1;
	// The size test guards both the marker comparison and the later slot write.
	if (kernel.size() < BOOTIMG_SLOT_OFF + BOOTIMG_SLOT_SIZE ||
	    std::memcmp(&kernel[BOOTIMG_MARKER_OFF], BOOTIMG_MARKER, mlen) != 0) {
		err = "kernel image has no device-tree marker at 0x408";
		return false;
	}
	size_t count = 0;
	// Stepping one byte past a hit continues the search without finding the same one again.
	for (auto it = kernel.begin();
	     (it = std::search(it, kernel.end(), BOOTIMG_MARKER, BOOTIMG_MARKER + mlen)) != kernel.end(); ++it)
		count++;
	if (count != 1) {
		err = "kernel image holds the device-tree marker " + std::to_string(count) + " times";
		return false;
	}
	// The minimum of 8 bytes also covers the size word read from bytes 4 to 7.
	if (dtb.size() < 8 || dtb[0] != 0xd0 || dtb[1] != 0x0d || dtb[2] != 0xfe || dtb[3] != 0xed) {
		err = "not a flattened device tree blob";
		return false;
	}
	if (dtb.size() > BOOTIMG_SLOT_SIZE) {
		err = "device tree of " + std::to_string(dtb.size()) + " bytes does not fit the " +
		      std::to_string(BOOTIMG_SLOT_SIZE) + "-byte slot";
		return false;
	}
	// The kernel reads as much as the blob's header says: no more than the
	// slot, and no more than the blob holds.
	const uint32_t total = uint32_t(dtb[4]) << 24 | uint32_t(dtb[5]) << 16 | uint32_t(dtb[6]) << 8 | dtb[7];
	if (total > BOOTIMG_SLOT_SIZE) {
		err = "device tree header gives " + std::to_string(total) + " bytes, more than the " +
		      std::to_string(BOOTIMG_SLOT_SIZE) + "-byte slot";
		return false;
	}
	if (total > dtb.size()) {
		err = "device tree header gives " + std::to_string(total) + " bytes, the blob holds " +
		      std::to_string(dtb.size());
		return false;
	}
	// A second marker in the image would make the slot ambiguous.
	if (std::search(dtb.begin(), dtb.end(), BOOTIMG_MARKER, BOOTIMG_MARKER + mlen) != dtb.end()) {
		err = std::string("device tree contains the marker text ") + BOOTIMG_MARKER;
		return false;
	}
	auto slot = kernel.begin() + BOOTIMG_SLOT_OFF;
	// Clearing the whole slot first leaves zeros behind a blob shorter than the slot.
	std::fill(slot, slot + BOOTIMG_SLOT_SIZE, 0);
	std::copy(dtb.begin(), dtb.end(), slot);
	return true;
}

// Lays out headers, loader, symbol table, both string tables and section headers, in that order.
// Section header offsets are noted as the parts are appended.
void bootimg_elf(const bootimg_bytes &loader, bootimg_bytes &out)
{
	static const char strtab[] =
		"\0startup\0_binary_loader_bin_size\0_binary_loader_bin_start\0_binary_loader_bin_end";
	static const char shstrtab[] = "\0.symtab\0.strtab\0.shstrtab\0.text";
	// Byte offsets of the names in the tables above; they must follow any change to the strings.
	// "startup" starts at 1 and takes 8 bytes with its NUL, so the next name is at 9.
	enum { N_STARTUP = 1, N_SIZE = 9, N_START = 33, N_END = 58 };
	enum { SN_SYMTAB = 1, SN_STRTAB = 9, SN_SHSTRTAB = 17, SN_TEXT = 27 };
	const uint32_t len = uint32_t(loader.size());
	const uint32_t addr = BOOTIMG_LOAD_ADDR;

	out.clear();
	// ELF header
	const uint8_t ident[16] = {0x7f, 'E', 'L', 'F', 1 /* 32-bit */, 1 /* LE */, 1};
	out.insert(out.end(), ident, ident + 16);
	put_le(out, 2, 2);	  // ET_EXEC
	put_le(out, 8, 2);	  // EM_MIPS
	put_le(out, 1, 4);	  // version
	put_le(out, addr, 4);	  // entry
	put_le(out, 0x34, 4);	  // program headers
	// The section headers come last, so their offset is unknown here; its place is remembered and
	// filled in once the rest is written.
	size_t shoff_at = out.size();
	put_le(out, 0, 4);	  // section headers, patched below
	put_le(out, 0, 4);	  // flags
	put_le(out, 0x34, 2);	  // header size
	put_le(out, 32, 2);	  // program header entry
	put_le(out, 1, 2);
	put_le(out, 40, 2);	  // section header entry
	put_le(out, 5, 2);
	put_le(out, 4, 2);	  // .shstrtab
	// program header
	put_le(out, 1, 4);	  // PT_LOAD
	put_le(out, BOOTIMG_ELF_DATA_OFF, 4);
	put_le(out, addr, 4);
	put_le(out, addr, 4);
	put_le(out, len, 4);
	put_le(out, len, 4);
	put_le(out, 5, 4);	  // read, execute
	put_le(out, 0x1000, 4);
	// Zeros fill the gap up to the offset promised in the program header.
	out.resize(BOOTIMG_ELF_DATA_OFF, 0);
	out.insert(out.end(), loader.begin(), loader.end());

	pad_to(out, 4);
	const uint32_t symoff = uint32_t(out.size());
	auto sym = [&](uint32_t name, uint32_t value, uint8_t info, uint16_t shndx) {
		put_le(out, name, 4);
		put_le(out, value, 4);
		put_le(out, 0, 4);
		out.push_back(info);
		out.push_back(0);
		put_le(out, shndx, 2);
	};
	// The high four bits give the binding and the low four the type: 3 is a local section symbol,
	// 0x10 a global one without a type.
	const uint8_t local_section = 3, global = 0x10;
	sym(0, 0, 0, 0);
	// Local symbols must precede global ones; the symbol table header gives 2 as the first global
	// index.
	sym(0, addr, local_section, 1);
	sym(N_STARTUP, addr, global, 1);
	sym(N_SIZE, len, global, 0xfff1); // absolute
	sym(N_START, addr, global, 1);
	sym(N_END, addr + len, global, 1);
	const uint32_t stroff = uint32_t(out.size());
	out.insert(out.end(), strtab, strtab + sizeof strtab);
	const uint32_t shstroff = uint32_t(out.size());
	out.insert(out.end(), shstrtab, shstrtab + sizeof shstrtab);
	// Taken before padding, so the section size leaves the fill bytes out.
	const uint32_t shstrend = uint32_t(out.size());
	pad_to(out, 4);

	const uint32_t shoff = uint32_t(out.size());
	for (int i = 0; i < 4; i++)
		out[shoff_at + i] = uint8_t(shoff >> (8 * i));
	auto sh = [&](uint32_t name, uint32_t type, uint32_t flags, uint32_t a, uint32_t off,
		      uint32_t size, uint32_t link, uint32_t info, uint32_t align, uint32_t entsize) {
		for (uint32_t v : {name, type, flags, a, off, size, link, info, align, entsize})
			put_le(out, v, 4);
	};
	// This order fixes the indices used elsewhere: 1 for the symbols' section, 3 for the symbol
	// table's strings, 4 for the section names in the ELF header.
	sh(0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
	sh(SN_TEXT, 1 /* PROGBITS */, 6 /* alloc, exec */, addr, BOOTIMG_ELF_DATA_OFF, len, 0, 0, 1, 0);
	sh(SN_SYMTAB, 2, 0, 0, symoff, stroff - symoff, 3, 2, 4, 16);
	sh(SN_STRTAB, 3, 0, 0, stroff, shstroff - stroff, 0, 0, 1, 0);
	sh(SN_SHSTRTAB, 3, 0, 0, shstroff, shstrend - shstroff, 0, 0, 1, 0);
}

// Replaces out with the file's contents. A failed open leaves out as it was, while a failed read
// leaves the part read so far.
bool bootimg_read_file(const std::string &path, bootimg_bytes &out, std::string &err)
{
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0) {
		err = sys_error(path);
		return false;
	}
	out.clear();
	uint8_t buf[1 << 16];
	for (;;) {
		ssize_t n = read(fd, buf, sizeof buf);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0) {
			err = sys_error(path);
			close(fd);
			return false;
		}
		if (n == 0)
			break;
		out.insert(out.end(), buf, buf + n);
	}
	close(fd);
	return true;
}

// Writes a temporary file beside the target and renames it into place, so path shows either its
// former contents or the complete new ones.
bool bootimg_write_file(const std::string &path, const bootimg_bytes &data, std::string &err)
{
	std::string tmp = path + ".tmp";
	int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	if (fd < 0) {
		err = sys_error(tmp);
		return false;
	}
	size_t done = 0;
	while (done < data.size()) {
		ssize_t n = write(fd, data.data() + done, data.size() - done);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			break;
		// write may take fewer bytes than offered, so the loop goes on from what was accepted.
		done += size_t(n);
	}
	// Data is forced to disk before the rename. The error text is made first, because close and
	// unlink may change errno.
	if (done != data.size() || fsync(fd) != 0) {
		err = sys_error(tmp);
		close(fd);
		unlink(tmp.c_str());
		return false;
	}
	// A failed close can report a late write error, so it prevents the rename.
	if (close(fd) != 0 || rename(tmp.c_str(), path.c_str()) != 0) {
		err = sys_error(path);
		unlink(tmp.c_str());
		return false;
	}
	return true;
}
