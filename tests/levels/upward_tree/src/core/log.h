// Fixture: a floor-0 header that uses nothing.
#pragma once
