// Entry: render the page and connect it to the service.
import { render } from 'preact';
import { start } from './store';
import { App } from './ui/App';
import './styles.css';

const root = document.getElementById('app');
if (root) {
  render(<App />, root);
  void start();
}
