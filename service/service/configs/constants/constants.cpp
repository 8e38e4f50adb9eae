#include "configs/constants/constants.h"
