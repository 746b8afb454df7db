#include "jmedia/object.h"
