// Floating-point numbers as people read them: the shortest decimal that
// reads back as the same double, never with an exponent ("1.5", "-0.25", "2",
// "0.0000001", "100000000000000000000000"); "NaN", "inf", "-inf".
#pragma once

#include <string>

std::string shortest_decimal(double value);
