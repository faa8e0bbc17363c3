#include <gtest/gtest.h>
#include "patsieve.h"
TEST(Patsieve, Builds) {}
