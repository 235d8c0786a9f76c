/*
 * Defines the one shared scale record, which starts out unscaled.
 */
#include "shared/DisplayScale.h"

DisplayScaleRecord DisplayScale;
