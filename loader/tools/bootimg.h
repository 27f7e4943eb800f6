// bootimg: root archive, LZMA streams, device-tree slot and ELF wrapper of the boot image
#pragma once
#include <cstdint>
#include <string>
#include <vector>

using bootimg_bytes = std::vector<uint8_t>;

constexpr uint32_t BOOTIMG_LOAD_ADDR = 0x80001000;
constexpr uint32_t BOOTIMG_LINK_BASE = 0x82000000;
// The decoded kernel must end below the loader's link base.
constexpr uint32_t BOOTIMG_KERNEL_MAX = BOOTIMG_LINK_BASE - BOOTIMG_LOAD_ADDR;
constexpr size_t BOOTIMG_MARKER_OFF = 0x408;
constexpr size_t BOOTIMG_SLOT_OFF = 0x410;
constexpr size_t BOOTIMG_SLOT_SIZE = 0x4000;
constexpr char BOOTIMG_MARKER[] = "QRVLDTB:";
constexpr uint8_t BOOTIMG_PROPS = 0x6D; // lc 1, lp 2, pb 2
constexpr uint32_t BOOTIMG_ROOT_DICT = 1u << 20;
constexpr uint32_t BOOTIMG_KERNEL_DICT = 2u << 20;
constexpr size_t BOOTIMG_LZMA_HEADER = 13;
constexpr size_t BOOTIMG_ELF_DATA_OFF = 0x1000;

// Every call returns true, or false with a one-line reason in err.

// The newc archive of the tree at root: dev and dev/console first, then the
// tree in name order, owner 0:0 and one modification time throughout,
// closed by the trailer and zero-padded to 512 bytes.
bool bootimg_cpio(const std::string &root, uint32_t mtime, bootimg_bytes &out, std::string &err);
// An .lzma stream with properties 0x6D: with known_size the exact size and
// no end marker, else the size all ones and an end marker.
bool bootimg_lzma(const bootimg_bytes &in, uint32_t dict, bool known_size, bootimg_bytes &out,
		  std::string &err);
// The kernel stream; refuses an empty kernel and one that reaches the link base.
bool bootimg_kernel_stream(const bootimg_bytes &kernel, bootimg_bytes &out, std::string &err);
// Writes the device tree blob into the kernel image's slot behind the marker.
bool bootimg_put_dtb(bootimg_bytes &kernel, const bootimg_bytes &dtb, std::string &err);
// The ELF file that loads the loader image at the load address.
void bootimg_elf(const bootimg_bytes &loader, bootimg_bytes &out);

bool bootimg_read_file(const std::string &path, bootimg_bytes &out, std::string &err);
// Replaces path atomically (temporary file, fsync, rename).
bool bootimg_write_file(const std::string &path, const bootimg_bytes &data, std::string &err);
