// placeholder until the primitives land
