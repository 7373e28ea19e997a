// Which limit a quota error names (the `limit_source` of an OpenRouter error
// reply). Kept apart so that the stop reasons can carry it without pulling in
// the reply formats.
#pragma once

#include <cstdint>

enum class LimitSource : uint8_t { KeyLimit = 0, Credits = 1, InFlightBudget = 2, Other = 3 };
