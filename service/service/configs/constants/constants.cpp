#include "service/configs/constants/constants.h"
