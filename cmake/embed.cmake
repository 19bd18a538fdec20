# Build-time embedding of data files; see src/schemas.
