// The numbers of the program's resources (valdry.rc), shared by the resource script and the
// code that loads them.
#pragma once

#define IDI_VALDRY 101
