// qvimage: the boot image build steps (root archive, streams, device-tree slot, ELF wrapper)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "loader/tools/bootimg.h"

namespace {

// Runs one boot image build step per call, chosen by the first argument together with an exact
// argument count; anything else ends in the usage text. The bootimg calls work on whole buffers in
// memory and the output is written last, so a step that fails earlier leaves the output path
// untouched.
int usage()
{
	std::fputs("usage: qvimage cpio ROOT OUT [MTIME]\n"
		   "       qvimage root-stream IN OUT\n"
		   "       qvimage kernel-stream IN OUT\n"
		   "       qvimage dtb KERNEL DTB OUT\n"
		   "       qvimage elf LOADER OUT\n",
		   stderr);
	return 1;
}

int fail(const std::string &msg)
{
	std::fprintf(stderr, "qvimage: %s\n", msg.c_str());
	return 1;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc < 2)
		return usage();
	std::string cmd = argv[1], err;
	bootimg_bytes in, aux, out;

	if (cmd == "cpio" && (argc == 4 || argc == 5)) {
		uint32_t mtime = 0;
		if (argc == 5) {
			char *end;
			unsigned long v = std::strtoul(argv[4], &end, 10);
			// Refuses an empty argument, trailing characters as in 12x, and values above
			// UINT32_MAX, which the cast below would cut short.
			if (!*argv[4] || *end || v > UINT32_MAX)
				return fail(std::string("bad modification time: ") + argv[4]);
			mtime = uint32_t(v);
		}
		if (!bootimg_cpio(argv[2], mtime, out, err))
			return fail(err);
		return bootimg_write_file(argv[3], out, err) ? 0 : fail(err);
	}
	if ((cmd == "root-stream" || cmd == "kernel-stream") && argc == 4) {
		if (!bootimg_read_file(argv[2], in, err))
			return fail(err);
		bool ok = cmd == "root-stream" ? bootimg_lzma(in, BOOTIMG_ROOT_DICT, false, out, err)
					       : bootimg_kernel_stream(in, out, err);
		if (!ok)
			return fail(err);
		return bootimg_write_file(argv[3], out, err) ? 0 : fail(err);
	}
	if (cmd == "dtb" && argc == 5) {
		if (!bootimg_read_file(argv[2], in, err) || !bootimg_read_file(argv[3], aux, err))
			return fail(err);
		if (!bootimg_put_dtb(in, aux, err))
			return fail(err);
		// The device tree was patched into the kernel buffer in place, so in is the result and out
		// stays empty.
		return bootimg_write_file(argv[4], in, err) ? 0 : fail(err);
	}
	if (cmd == "elf" && argc == 4) {
		if (!bootimg_read_file(argv[2], in, err))
			return fail(err);
		bootimg_elf(in, out);
		return bootimg_write_file(argv[3], out, err) ? 0 : fail(err);
	}
	return usage();
}
