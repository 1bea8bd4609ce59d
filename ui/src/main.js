// The page's start: the style sheet, the language, and the root view.
import './styles.css';
import { mount } from 'svelte';
import AppShell from './lib/components/AppShell.svelte';
import { language } from './lib/stores.js';
import { chooseLanguage } from './lib/texts.js';

language.set(chooseLanguage(navigator.language));
mount(AppShell, { target: document.getElementById('app') });
