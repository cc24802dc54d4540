#pragma once

// The error types live at the bottom layer so that every layer can throw them.
#include "platform/errors.h"
