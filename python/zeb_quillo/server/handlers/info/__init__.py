"""Information handlers: each supplies `_get_info`, whose status and map the base writes."""
