// The row decoder lives in the public header; the converter uses it directly.
#pragma once

#include "quarry/row_decode.h"
