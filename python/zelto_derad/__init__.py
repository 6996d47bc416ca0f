"""zelto_derad: a plotting and image-rendering engine for scientific data."""
