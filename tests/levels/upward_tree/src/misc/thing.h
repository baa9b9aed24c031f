// Fixture: a folder with no floor.
#pragma once
