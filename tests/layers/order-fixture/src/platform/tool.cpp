/*
 * Platform program including an app header; its main only returns zero.
 */
#include "platform/low.h"
#include "app/start.h"
int main() { return 0; }
