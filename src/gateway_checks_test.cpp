#include "gateway_checks.h"
