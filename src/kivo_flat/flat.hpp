// kivo_flat: flattening, symbolic differentiation and exit verification.
#pragma once
