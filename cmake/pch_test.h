// Precompiled header shared by every test executable: the library header
// plus GoogleTest and GoogleMock.
#pragma once
#include "pch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
