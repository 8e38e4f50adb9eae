#include "service/config/constants/constants.h"
