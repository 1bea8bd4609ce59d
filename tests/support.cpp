// Anchor for the test support library (its fixtures live in support/).
