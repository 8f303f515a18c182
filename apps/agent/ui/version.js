// The version line lets a technician confirm that an automatic update landed;
// without a version it stays empty.
Promise.resolve()
    .then(() => window.kavro.app.getVersion())
    .then((version) => {
      const line = document.getElementById('app-version');
      if (line) line.textContent = 'Kavro Agent ' + version;
    })
    .catch(() => {});
