#include <gtest/gtest.h>
TEST(fwc_model, placeholder) {}
