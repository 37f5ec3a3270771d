#include "stagger/stagger.h"
#include <gtest/gtest.h>
TEST(stagger, placeholder) {}
