// The camera filter library. Its COM entry points arrive with the filter.
