# The Windows plugin base under Wine against the fake agent queue on this
# (Linux) side.
