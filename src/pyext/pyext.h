// The helper layer every extension module of the package is written on.
#pragma once

#include "asserts.h"
#include "classes.h"
#include "errors.h"
#include "files.h"
#include "function.h"
#include "gil.h"
#include "imports.h"
#include "lifecycle.h"
#include "objects.h"
#include "options.h"
#include "paths.h"
#include "plain_pickle.h"
