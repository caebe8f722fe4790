// One control per shell command goes here (see window.corvDemo in app.js).
