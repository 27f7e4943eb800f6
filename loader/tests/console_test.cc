// console_test: the loader's formatted output, with the UART replaced by a recorder
#include <csetjmp>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "loader/console.h"
#include "loader/uart.h"

namespace {
// Runs the loader's console code on the host by supplying uart_putc and uart_halt itself. Output
// bytes collect in wire, and a halt jumps back into print, which then returns true instead of
// false. The tests compare wire and that result with the expected text, covering conversions,
// field limits, raw writes and number formatting. A call that may halt has to go through print,
// because print arms the jump buffer.
std::string wire;
std::jmp_buf halted;
} // namespace

extern "C" void uart_putc(uint32_t c)
{
	wire.push_back(char(c));
}

extern "C" void uart_halt(void)
{
	// The caller expects no return from a halt, so control leaves through the jump. What was sent
	// before it stays in wire and can still be compared.
	std::longjmp(halted, 1);
}

namespace {

struct print_case {
	const char *fmt;
	uint32_t arg;
	const char *str; // passed instead of arg when set
	std::string expect;
};

// Runs one loader_printf; returns whether it halted.
template <typename... A> bool print(const char *fmt, A... args)
{
	wire.clear();
	// Armed again on each call, since a jump buffer is valid only while the function that set it
	// is still running.
	if (setjmp(halted))
		return true;
	loader_printf(fmt, args...);
	return false;
}

TEST(LoaderConsole, FormatTable)
{
	// Built with a count, because a string made from the bare literal would stop at the NUL and be
	// empty.
	const std::string nul(1, '\0');
	// One l modifier is accepted: in %lld the second l is an unknown conversion and is echoed, and
	// the d follows as plain text, giving "ld" without the number.
	const print_case cases[] = {
		{"%%", 0, nullptr, "%"},
		{"%q", 0, nullptr, "q"},
		{"%5%", 0, nullptr, "%"},
		{"%lld", 42, nullptr, "ld"},
		{"%-ld", 42, nullptr, "ld"},
		{"%ld", 42, nullptr, "42"},
		{"%d", 0, nullptr, "0"},
		{"%5d", 42, nullptr, "   42"},
		{"%05d", 42, nullptr, "00042"},
		{"%05d", uint32_t(-42), nullptr, "-0042"},
		{"%5d", uint32_t(-42), nullptr, "  -42"},
		{"%-5d", uint32_t(-42), nullptr, "-42  "},
		{"%-05d", 42, nullptr, "42   "},
		{"%2d", 12345, nullptr, "12345"},
		{"%08x", 0x80001000, nullptr, "80001000"},
		{"%d", 0x80000000, nullptr, "-2147483648"},
		{"%D", uint32_t(-7), nullptr, "-7"},
		{"%u", uint32_t(-1), nullptr, "4294967295"},
		{"%U", 10, nullptr, "10"},
		{"%b", 5, nullptr, "101"},
		{"%o", 8, nullptr, "10"},
		{"%O", 0777, nullptr, "777"},
		{"%x", 0xabcdef, nullptr, "abcdef"},
		{"%X", 0xabcdef, nullptr, "ABCDEF"},
		{"%.3x", 0x1234, nullptr, "1234"},
		{"%c", 'A', nullptr, "A"},
		{"%3c", 'A', nullptr, "  A"},
		{"%-3c|", 'A', nullptr, "A  |"},
		{"%03c", 'A', nullptr, "  A"},
		{"%c", 0x141, nullptr, "A"},
		{"%c", 0, nullptr, ""},
		{"%3c", 0, nullptr, "  " + nul},
		{"%s", 0, "abcdef", "abcdef"},
		{"%.3s", 0, "abcdef", "abcdef"},
		{"%8s", 0, "ab", "      ab"},
		{"%-4s|", 0, "ab", "ab  |"},
		{"%04s", 0, "ab", "  ab"},
		{"%s", 0, "", ""},
		{"abc%", 0, nullptr, "abc"},
		{"abc%-05", 0, nullptr, "abc"},
		{"a\nb\n", 0, nullptr, "a\n\rb\n\r"},
		{"x%dy", 3, nullptr, "x3y"},
	};
	for (const print_case &c : cases) {
		bool halt = c.str ? print(c.fmt, c.str) : print(c.fmt, c.arg);
		EXPECT_FALSE(halt) << c.fmt;
		EXPECT_EQ(wire, c.expect) << c.fmt;
	}
}

TEST(LoaderConsole, SeveralArguments)
{
	EXPECT_FALSE(print("Starting kernel at %08x...\n\n", 0x80001000u));
	EXPECT_EQ(wire, "Starting kernel at 80001000...\n\r\n\r");
	EXPECT_FALSE(print("%s=%-4u|%c", "n", 7u, uint32_t('!')));
	EXPECT_EQ(wire, "n=7   |!");
}

TEST(LoaderConsole, FieldLimit)
{
	const std::string fatal = "fatal error in lp_Print!";
	std::string run256(256, 'r'), run257(257, 'r');

	EXPECT_FALSE(print(run256.c_str()));
	EXPECT_EQ(wire, run256);
	// Literal text has the same 256-character limit as a field. The converted 1 is already out
	// when the 257-character run halts, and nothing of the run itself appears.
	EXPECT_TRUE(print(("ok%d" + run257).c_str(), 1u));
	EXPECT_EQ(wire, "ok1" + fatal);

	EXPECT_FALSE(print("%256d", 1u));
	EXPECT_EQ(wire, std::string(255, ' ') + "1");
	EXPECT_TRUE(print("a%257d", 1u));
	EXPECT_EQ(wire, "a" + fatal);
	// This width exceeds even 64 bits, so the parser has to refuse it rather than let it wrap to a
	// small value.
	EXPECT_TRUE(print("%99999999999999999999d", 1u));
	EXPECT_EQ(wire, fatal);
	EXPECT_TRUE(print("%-257c", uint32_t('x')));
	EXPECT_EQ(wire, fatal);

	EXPECT_FALSE(print("%s", run256.c_str()));
	EXPECT_EQ(wire, run256);
	EXPECT_TRUE(print("%s", run257.c_str()));
	EXPECT_EQ(wire, fatal);
	EXPECT_TRUE(print("%257s", "ab"));
	EXPECT_EQ(wire, fatal);
}

TEST(LoaderConsole, WriteCounts)
{
	// A single NUL is dropped whereas two are sent, which matches %c with 0 printing nothing and
	// %3c with 0 keeping its NUL.
	wire.clear();
	console_write(nullptr, "", 1);
	console_write(nullptr, "ab", 0);
	console_write(nullptr, "ab", -3);
	EXPECT_EQ(wire, "");
	console_write(nullptr, "\0\0", 2);
	EXPECT_EQ(wire, std::string(2, '\0'));
}

TEST(LoaderConsole, PrintNumBuffer)
{
	char buf[LP_MAX_FIELD];
	EXPECT_EQ(print_num(buf, 0xFFFFFFFFu, 2, 0, 0, 0, ' ', 0), 32);
	EXPECT_EQ(std::string(buf, 32), std::string(32, '1'));
	// The sign counts towards the width: minus, three zeros and FF make six characters.
	EXPECT_EQ(print_num(buf, 255, 16, 1, 6, 0, '0', 1), 6);
	EXPECT_EQ(std::string(buf, 6), "-000FF");
}

} // namespace
