// Fixture: effects using what lies below it.
#pragma once
#include "core/log.h"
