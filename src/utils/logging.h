#pragma once

// The categories live at the bottom layer so that every layer can log.
#include "platform/logging.h"
