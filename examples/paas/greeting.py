def message():
    return "Hello from a Zarn paas application"
