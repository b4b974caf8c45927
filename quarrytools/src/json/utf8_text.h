// Moved to text/utf8_text.h; kept until the converter's includes follow.
#pragma once

#include "text/utf8_text.h"
