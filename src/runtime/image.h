// The platform interface's picture type. It is defined in base (base/rgba_image.h) so that the
// layers below the runtime can hold one too; this header stays for the runtime's own includes.
#pragma once

#include "base/rgba_image.h"
