// Marks the few symbols libkiv_vs exports; everything else is built with hidden visibility.
#pragma once

#define KIV_EXPORT __attribute__((visibility("default")))
